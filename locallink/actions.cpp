// The MQTT operations that the host calls while a connection runs.
#include <mosquitto.h>

#include "guard.h"
#include "internal.h"
#include "locallink.h"
#include "operations.h"

namespace {
int mid_sent;  // message id of the last publish; nothing reads it
}

extern "C" {

// There is no default topic: a null topic goes to libmosquitto, which refuses it.
int data_publish_local(const char *payload, const char *topic) {
  return links::guarded("data_publish_local", -1, [&] {
    return links::publish(locallink::gate, "data_publish_local", &mid_sent, topic, payload, &ud_local.topic_qos);
  });
}

int subscribe_local(const char *topic, int qos) {
  return links::guarded("subscribe_local", int(MOSQ_ERR_UNKNOWN),
                        [&] { return links::subscribe(locallink::gate, topic, qos); });
}

int unsubscribe_local(const char *topic) {
  return links::guarded("unsubscribe_local", int(MOSQ_ERR_UNKNOWN),
                        [&] { return links::unsubscribe(locallink::gate, topic); });
}

int disconnect_local(void) {
  return links::guarded("disconnect_local", int(MOSQ_ERR_UNKNOWN),
                        [] { return links::disconnect(locallink::gate); });
}
}
