#include "operations.h"

#include <mosquitto.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace links {

int publish(ClientGate &gate, const char *function, int *mid, const char *topic, const char *payload,
            const int32_t *qos) {
  ClientGate::Lease lease(gate);
  if (!lease.get()) return -1;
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
  ClientGate::Lease lease(gate);
  return lease.get() ? mosquitto_subscribe(lease.get(), nullptr, topic, qos) : MOSQ_ERR_INVAL;
}

int unsubscribe(ClientGate &gate, const char *topic) {
  ClientGate::Lease lease(gate);
  return lease.get() ? mosquitto_unsubscribe(lease.get(), nullptr, topic) : MOSQ_ERR_INVAL;
}

int disconnect(ClientGate &gate) {
  ClientGate::Lease lease(gate);
  return lease.get() ? mosquitto_disconnect(lease.get()) : MOSQ_ERR_INVAL;
}

std::recursive_mutex &will_lock() {
  static std::recursive_mutex lock;
  return lock;
}

int will_set(ClientGate &gate, const char *topic, int length, const void *payload) {
  ClientGate::Lease lease(gate);
  std::lock_guard<std::recursive_mutex> lock(will_lock());
  return lease.get() ? mosquitto_will_set(lease.get(), topic, length, payload, 1, false) : MOSQ_ERR_INVAL;
}

int will_clear(ClientGate &gate) {
  ClientGate::Lease lease(gate);
  std::lock_guard<std::recursive_mutex> lock(will_lock());
  return lease.get() ? mosquitto_will_clear(lease.get()) : MOSQ_ERR_INVAL;
}

}  // namespace links
