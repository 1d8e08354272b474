#include "operations.h"

#include <mosquitto.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "client.h"
#include "results.h"

namespace links {

using Need = ClientGate::Need;

int publish(ClientGate &gate, const char *function, int *mid, const char *topic, const char *payload,
            const int32_t *qos) {
  ClientGate::Lease lease(gate, Need::Session);
  if (!lease.get()) return lease.no_session() ? MOSQ_ERR_NO_CONN : kPublishNoClient;
  if (!payload) {
    std::fprintf(stderr, "%s: refused: the payload is missing (null).\n", function);
    return MOSQ_ERR_INVAL;
  }
  std::size_t length = std::strlen(payload);
  if (length > INT_MAX) return MOSQ_ERR_PAYLOAD_SIZE;
  // libmosquitto writes the id into a local: host threads publish at once.
  int sent = 0;
  int rc = mosquitto_publish(lease.get(), &sent, topic, static_cast<int>(length), payload,
                             __atomic_load_n(qos, __ATOMIC_RELAXED), false);
  __atomic_store_n(mid, sent, __ATOMIC_RELAXED);
  return rc;
}

int subscribe(ClientGate &gate, const char *topic, int qos) {
  ClientGate::Lease lease(gate, Need::Session);
  if (!lease.get()) return lease.no_session() ? MOSQ_ERR_NO_CONN : MOSQ_ERR_INVAL;
  return mosquitto_subscribe(lease.get(), nullptr, topic, qos);
}

int unsubscribe(ClientGate &gate, const char *topic) {
  ClientGate::Lease lease(gate, Need::Session);
  if (!lease.get()) return lease.no_session() ? MOSQ_ERR_NO_CONN : MOSQ_ERR_INVAL;
  return mosquitto_unsubscribe(lease.get(), nullptr, topic);
}

int disconnect(ClientGate &gate) { return gate.disconnect(); }

int will_set(ClientGate &gate, const char *topic, int length, const void *payload) {
  ClientGate::Lease lease(gate, Need::Client);
  // host_will_set uses the current client without a null check and relies on this lease: the
  // client's destructor waits for holders before it clears that pointer.
  return lease.get() ? Client::host_will_set(topic, length, payload) : MOSQ_ERR_INVAL;
}

int will_clear(ClientGate &gate) {
  ClientGate::Lease lease(gate, Need::Client);
  return lease.get() ? Client::host_will_clear() : MOSQ_ERR_INVAL;
}

}  // namespace links
