// The thin MQTT operations that host threads call while a connection runs.
// Each holds the client through the library's gate for the length of the
// call, so a teardown never destroys a client under it.
#pragma once

#include <cstdint>
#include <mutex>

#include "client_gate.h"

namespace links {

// -1 when there is no client; otherwise libmosquitto's result. The QoS is
// read from the record at each call: the host may change it while a
// connection runs.
int publish(ClientGate &gate, const char *function, int *mid, const char *topic, const char *payload,
            const int32_t *qos);

// MOSQ_ERR_INVAL when there is no client; otherwise libmosquitto's result.
int subscribe(ClientGate &gate, const char *topic, int qos);
int unsubscribe(ClientGate &gate, const char *topic);
int disconnect(ClientGate &gate);
// libmosquitto replaces and frees the will, and reads it for the CONNECT,
// without a lock of its own: the will operations and the connect hold this
// one. Recursive, since the connect logs through the host's log handler on
// the same thread, which may call the will operations.
std::recursive_mutex &will_lock();

int will_set(ClientGate &gate, const char *topic, int length, const void *payload);
int will_clear(ClientGate &gate);

}  // namespace links
