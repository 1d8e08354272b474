/*
 * Formats the strings that identify a connection and keeps no state between calls; snprintf cuts
 * input too long for a buffer.
 */
#include "identity.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace links {

std::string cloud_client_id(const char *gwid) {
  char id[22];
  std::snprintf(id, sizeof id, "mosqsub/%s", gwid);
  return id;
}

CloudTopics cloud_topics(const char *devicekey, const char *gwid) {
  const std::string key = std::string("kt/dev/gw/") + devicekey, gw = std::string("kt/dev/gw/") + gwid;
  return {key + "/req", gw + "/data", gw + "/will"};
}

std::string local_client_id(long pid, const char *hostname) {
  // Fixed text and terminator use 10 of the 15 extra bytes, leaving 5 for the pid: a 7-digit pid
  // costs the host name its last two characters.
  std::vector<char> buf(std::strlen(hostname) + 15);
  std::snprintf(buf.data(), buf.size(), "mosqsub/%ld-%s", pid, hostname);
  std::string id(buf.data());
  if (id.size() > 23) id.resize(23);
  return id;
}

std::string will_payload(const char *gwid) {
  // The fixed text takes 22 characters, so an id of up to 77 keeps the closing quote and brace.
  char payload[100];
  std::snprintf(payload, sizeof payload, "{\"cmd\":\"15\",\"gwID\":\"%s\"}", gwid);
  return payload;
}

}  // namespace links
