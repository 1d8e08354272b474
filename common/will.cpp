/*
 * Judges a will without needing a client; the first failing test decides the result.
 */
#include "will.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstring>

namespace links {

int will_check(const char *topic, int length, const void *payload) {
  if (!topic) return MOSQ_ERR_INVAL;
  if (length < 0 || static_cast<unsigned>(length) > MQTT_MAX_PAYLOAD) return MOSQ_ERR_PAYLOAD_SIZE;
  // A null payload is fine with length 0, which means an empty will message.
  if (length > 0 && !payload) return MOSQ_ERR_INVAL;
  // Refuses the wildcards + and #, which a published topic must not contain.
  if (mosquitto_pub_topic_check(topic) != MOSQ_ERR_SUCCESS) return MOSQ_ERR_INVAL;
  // libmosquitto checks the length cut to 16 bits; so does this.
  if (mosquitto_validate_utf8(topic, static_cast<uint16_t>(std::strlen(topic))) != MOSQ_ERR_SUCCESS)
    return MOSQ_ERR_MALFORMED_UTF8;
  return MOSQ_ERR_SUCCESS;
}

}  // namespace links
