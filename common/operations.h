// The thin MQTT operations that host threads call while a connection runs.
// Each holds the client through the library's gate for the length of the
// call, so a teardown never destroys a client under it.
#pragma once

#include <cstdint>

#include "client_gate.h"

namespace links {

// kPublishNoClient (-1) when there is no client; MOSQ_ERR_NO_CONN while a
// reconnect's session is not up (nothing is queued then); otherwise
// libmosquitto's result. The QoS is read from the record at each call: the
// host may change it while a connection runs.
int publish(ClientGate &gate, const char *function, int *mid, const char *topic, const char *payload,
            const int32_t *qos);

// MOSQ_ERR_INVAL when there is no client, MOSQ_ERR_NO_CONN while a
// reconnect's session is not up; otherwise libmosquitto's result.
int subscribe(ClientGate &gate, const char *topic, int qos);
int unsubscribe(ClientGate &gate, const char *topic);
// MOSQ_ERR_INVAL when there is no client; held while a start sets up (see
// ClientGate::disconnect).
int disconnect(ClientGate &gate);

// The cloud link's will operations: MOSQ_ERR_INVAL when there is no
// client; see Client::host_will_set.
int will_set(ClientGate &gate, const char *topic, int length, const void *payload);
int will_clear(ClientGate &gate);

}  // namespace links
