// start_client: one connection to the cloud broker, from the server-info
// document to the teardown.
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cloudlink.h"
#include "guard.h"
#include "identity.h"
#include "client.h"
#include "internal.h"
#include "nodelay.h"
#include "quiet.h"
#include "record.h"
#include "start_checks.h"
#include "settings.h"

namespace {

constexpr int kKeepalive = 60;

int run(std::string &document, std::string &will, const char *gwid) {
  // One registration serves the whole start, read before anything else.
  const links::Handlers handlers = links::read_registration(cloudlink::gate_state, cloudlink::slots());
  if (!links::start_allowed(handlers)) return -1;
  // A cut id would put another gateway's id into the topics and the will.
  if (!links::text_argument_ok("start_client", "gateway id", gwid, kMaxGatewayId)) return -1;
  std::string psk_error;
  const std::optional<cloudlink::Psk> psk =
      cloudlink::choose_psk(static_cast<long>(getpid()), links::setting_value(cloudlink::kPsk),
                            links::setting_value(cloudlink::kPskIdentity), psk_error);
  if (!psk) {
    std::fprintf(stderr, "start_client: refused: %s.\n", psk_error.c_str());
    return -1;
  }
  links::StartToken token(cloudlink::gate, "start_client");
  if (!token) return -1;

  links::MosquittoLibrary library;
  mqttsinfo info{};
  std::memcpy(info.gwid, gwid, std::strlen(gwid));
  if (get_digest(&info, document) != 0) return -1;

  // The password is masked: the settings line ends up in the host's logs.
  std::printf(
      "dataUrl:%s, devicekey:%s, domain:%s, encrypt:%d, fsUrl:%s, gwid:%s, password:%s, port:%d, qos:%d, "
      "ssl:%d, username:%s\n",
      info.dataUrl, info.devicekey, info.domain, info.encrypt, info.fsUrl, info.gwid, "********", info.port,
      info.qos, info.ssl, info.username);

  links::fill_record(ud, info);
  links::TopicList topics(ud.topics);
  if (!topics) return 1;
  ud.mode = 1;

  const links::CloudTopics names = links::cloud_topics(info.devicekey, info.gwid);
  links::write_topic(cloudlink::req_topic, names.request.c_str());
  ud.topics[0] = cloudlink::req_topic;
  std::fprintf(stderr, "topic = %s!!!!!!!!!!!\n", cloudlink::req_topic);
  links::write_topic(cloudlink::res_topic, names.data.c_str());
  std::printf("res_topic:%s\n", cloudlink::res_topic);
  std::fflush(stdout);
  ud.res_topic = cloudlink::res_topic;

  std::string id;
  try {
    id = links::cloud_client_id(info.gwid);
  } catch (const std::bad_alloc &) {
    links::quiet_error(&ud.quiet, "Error: Out of memory.\n");
    return 1;
  }
  links::Client client(cloudlink::gate, id.c_str(), &ud, &ud.quiet);
  if (!client) return 1;
  client.nodelay_from_connack(links::apply_nodelay(client.get(), cloudlink::kNodelay, "start_client"));
  if (!client.set_will(names.will.c_str(), will.size(), will.data(), 1, &ud.quiet)) return 1;
  client.install_log(handlers);
  if (mosquitto_username_pw_set(client.get(), ud.username, ud.password) != MOSQ_ERR_SUCCESS) {
    links::quiet_error(&ud.quiet, "Error: Problem setting username and password.\n");
    return 1;
  }
  if (!client.set_psk(psk->key.c_str(), psk->identity.c_str(), &ud.quiet)) return 1;
  client.install_events();
  client.connect_and_loop(info.domain, info.port, kKeepalive, &ud.quiet);
  return 0;
}

}  // namespace

extern "C" int start_client(std::string &server_info, std::string &will_payload,
                            const char *gwid) {
  return links::guarded("start_client", -1, [&] { return run(server_info, will_payload, gwid); });
}
