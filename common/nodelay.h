// Nagle's algorithm on the MQTT connections: a setting per library, read at
// every start. libmosquitto applies MOSQ_OPT_TCP_NODELAY to the socket of
// every connect and reconnect as it creates it, before the handshake; the
// client keeps Nagle there, and the library's connect handler switches it
// off on the connection's socket at every CONNACK when the setting asks.
#pragma once

#include <cstdint>
#include <optional>

#include "setting_table.h"

struct mosquitto;

namespace links {

// Small messages go out at once unless the setting says otherwise: over
// delay and loss Nagle holds a message back for a whole round trip.
constexpr bool kNodelayDefault = true;

// "1": no Nagle; "0": Nagle; unset or empty: nullopt; anything else:
// nullopt with `valid` false.
std::optional<bool> parse_nodelay(const char *text, bool &valid);

// Reads `row` and sets the option on `client` to Nagle for the handshake.
// A value out of form is reported on standard error by `function` and the
// default applies. The result: whether Nagle goes off at the CONNACK.
bool apply_nodelay(mosquitto *client, const Setting &row, const char *function);

// No Nagle on the socket of `client`'s connection from now on. Only on the
// loop thread: a reconnect there closes the descriptor and may reuse it.
void socket_nodelay_on(mosquitto *client);

// What the kernel tells of a connection (TCP_INFO): its smoothed round
// trip and the smallest one seen, in microseconds, and the segments sent
// but not yet acknowledged.
struct LinkReading {
  std::uint32_t srtt_us;
  std::uint32_t min_rtt_us;
  std::uint32_t in_flight;
};

// Whether Nagle should coalesce from now on, given whether it does now.
// A link standing full (a slow link sent more than it carries: every
// message in its own TLS record and segment pays the headers again) makes
// the round trip grow far above the connection's own smallest: then Nagle
// holds small messages while others are unacknowledged and sends them in
// one segment. Nothing in flight is never full: it stops once nothing is
// in flight or the round trip is back near the smallest. A long path alone
// (delay, jitter, loss) keeps the ratio low, and delayed ACKs on a fast
// wire keep the difference small.
bool nagle_wanted(bool coalescing, const LinkReading &link);

// Applies nagle_wanted to the socket of `client`'s connection, with
// `coalescing` the state it keeps between calls; reads TCP_INFO and sets
// TCP_NODELAY only when the answer changes. Only on the loop thread, while
// the setting asks for no Nagle.
void follow_link(mosquitto *client, bool &coalescing);

}  // namespace links
