#include "identity.h"

#include <cstdio>
#include <cstring>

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

Text<24> local_client_id(long pid, const char *hostname) {
  const std::size_t length = std::strlen(hostname);
  Text<24> id;
  id.add("mosqsub/").add(pid).add("-").add(hostname, length);
  id.cut(length + 14);
  return id;
}

Text<100> will_payload(const char *gwid) {
  Text<100> payload;
  payload.add(R"({"cmd":"15","gwID":")").add(gwid).add(R"("})");
  return payload;
}

}  // namespace links
