// Nagle's algorithm on the MQTT connections: a setting per library, read at
// every start. libmosquitto applies MOSQ_OPT_TCP_NODELAY to the socket of
// every connect and reconnect of the client, so it is set once, right after
// the client is created.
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

// Reads `row` and sets the option on `client`. A value out of form is
// reported on standard error by `function` and the default applies.
void apply_nodelay(mosquitto *client, const Setting &row, const char *function);

}  // namespace links
