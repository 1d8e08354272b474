// The checks libmosquitto 2.0.11 makes of a will before it takes it
// (mosquitto_will_set with QoS 1 and no properties), in its order, so that
// a will change held for the loop thread gets the result that setting it
// at once would give.
#pragma once

namespace links {

// MOSQ_ERR_SUCCESS, or MOSQ_ERR_INVAL, MOSQ_ERR_PAYLOAD_SIZE or
// MOSQ_ERR_MALFORMED_UTF8 as libmosquitto returns them.
int will_check(const char *topic, int length, const void *payload);

}  // namespace links
