// The MQTT operations that the host calls while a cycle runs.
#include <mosquitto.h>

#include <cstdio>

#include "guard.h"
#include "internal.h"
#include "operations.h"
#include "uartlink.h"

namespace {
int mid_sent;  // message id of the last publish; nothing reads it
}

extern "C" {

// Payload first. Every publish that reached a client reports its result.
// The line goes through the host's stdio buffering like every other line
// of the library: a flush here would cost a system call per message, and a
// host that wants its log lines at once sets its standard output line
// buffered (gateway-host does).
int publishFromUart(const char *payload, const char *topic) {
  return links::guarded("publishFromUart", -1, [&] {
    int rc = links::publish(uartlink::gate, "publishFromUart", &mid_sent, topic, payload, &ud_uart.topic_qos);
    if (rc != -1) std::printf("data_publish_local res=%d\n", rc);
    return rc;
  });
}

int subscribe_uart(const char *topic, int qos) {
  return links::guarded("subscribe_uart", int(MOSQ_ERR_UNKNOWN),
                        [&] { return links::subscribe(uartlink::gate, topic, qos); });
}

int unsubscribe_uart(const char *topic) {
  return links::guarded("unsubscribe_uart", int(MOSQ_ERR_UNKNOWN),
                        [&] { return links::unsubscribe(uartlink::gate, topic); });
}

int disconnect_uart(void) {
  return links::guarded("disconnect_uart", int(MOSQ_ERR_UNKNOWN), [] { return links::disconnect(uartlink::gate); });
}
}
