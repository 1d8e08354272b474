// The MQTT operations that the host calls while a connection runs.
#include <mosquitto.h>

#include "cloudlink.h"
#include "guard.h"
#include "internal.h"
#include "operations.h"
#include "results.h"

namespace {
int mid_sent;  // message id of the last publish; nothing reads it
}

extern "C" {

// MOSQ_ERR_UNKNOWN is an enum constant, so the cast hands the guard a plain int, the type this
// function returns.
int subscribe(const char *topic, int qos) {
  return links::guarded("subscribe", int(MOSQ_ERR_UNKNOWN),
                        [&] { return links::subscribe(cloudlink::gate, topic, qos); });
}

int unsubscribe(const char *topic) {
  return links::guarded("unsubscribe", int(MOSQ_ERR_UNKNOWN),
                        [&] { return links::unsubscribe(cloudlink::gate, topic); });
}

// A null topic selects cloudlink::res_topic; an empty string is not null and is passed on as it
// stands. The guard gets kPublishNoClient here, where the other operations give it
// MOSQ_ERR_UNKNOWN. The QoS goes in as the address of ud.topic_qos, a field of the record the host
// can see.
int data_publish(const char *payload, const char *topic) {
  return links::guarded("data_publish", links::kPublishNoClient, [&] {
    return links::publish(cloudlink::gate, "data_publish", &mid_sent, topic ? topic : cloudlink::res_topic,
                          payload, &ud.topic_qos);
  });
}

// links::will_set takes the length before the payload, the reverse of this signature.
int setwill(const char *topic, const void *payload, int payload_length) {
  return links::guarded("setwill", int(MOSQ_ERR_UNKNOWN),
                        [&] { return links::will_set(cloudlink::gate, topic, payload_length, payload); });
}

int clearwill(void) {
  return links::guarded("clearwill", int(MOSQ_ERR_UNKNOWN), [] { return links::will_clear(cloudlink::gate); });
}

int disconnect_server(void) {
  return links::guarded("disconnect_server", int(MOSQ_ERR_UNKNOWN),
                        [] { return links::disconnect(cloudlink::gate); });
}
}
