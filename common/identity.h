// Pure pieces of a connection's identity: client identifiers, the cloud
// link's topics and the will payload of the local links.
#pragma once

#include <string>

#include "text.h"

namespace links {

// "mosqsub/" and the gateway id, cut to 21 characters (the cloud broker
// expects this form, so a long id keeps only its first 13 characters).
std::string cloud_client_id(const char *gwid);

// The cloud link's topics: the request topic carries the device key, the
// data and will topics the gateway id.
struct CloudTopics {
  std::string request;  // kt/dev/gw/<device key>/req
  std::string data;     // kt/dev/gw/<gateway id>/data
  std::string will;     // kt/dev/gw/<gateway id>/will
};
CloudTopics cloud_topics(const char *devicekey, const char *gwid);

// "mosqsub/<pid>-<host name>" as formatted into a buffer of host name
// length + 15 bytes, then cut to the 23 characters that MQTT 3.1 allows.
Text<24> local_client_id(long pid, const char *hostname);

// {"cmd":"15","gwID":"<gateway id>"}, the loss notice of the local links,
// cut to 99 characters.
Text<100> will_payload(const char *gwid);

}  // namespace links
