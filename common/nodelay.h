// Nagle's algorithm on the MQTT connections: a setting per library, read at
// every start. libmosquitto applies MOSQ_OPT_TCP_NODELAY to the socket of
// every connect and reconnect as it creates it, before the handshake; the
// client keeps Nagle there, and the library's connect handler switches it
// off on the connection's socket at every CONNACK when the setting asks.
#pragma once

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

}  // namespace links
