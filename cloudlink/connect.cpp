// start_client: one connection to the cloud broker, from the server-info
// document to the teardown.
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cloudlink.h"
#include "export.h"
#include "guard.h"
#include "identity.h"
#include "internal.h"
#include "session.h"
#include "settings.h"

namespace {

constexpr int kKeepalive = 60;
std::atomic<bool> running{false};

int run(std::string &document, std::string &will, const char *gwid) {
  links::ignore_signals();
  if (!links::handlers_registered(reinterpret_cast<const void *>(my_connect_callback),
                                  reinterpret_cast<const void *>(my_message_callback),
                                  reinterpret_cast<const void *>(my_subscribe_callback),
                                  reinterpret_cast<const void *>(my_log_callback)))
    return -1;
  // A cut id would put another gateway's id into the topics and the will.
  if (!links::text_argument_ok("start_client", "gateway id", gwid, kMaxGatewayId)) return -1;
  std::string psk_error;
  const std::optional<cloudlink::Psk> psk =
      cloudlink::choose_psk(static_cast<long>(getpid()), cloudlink::setting("CLOUDLINK_PSK"),
                            cloudlink::setting("CLOUDLINK_PSK_IDENTITY"), psk_error);
  if (!psk) {
    std::fprintf(stderr, "start_client: refused: %s.\n", psk_error.c_str());
    return -1;
  }
  links::StartToken token(running, "start_client");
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

  links::write_topic(cloudlink::req_topic, ("kt/dev/gw/" + std::string(info.devicekey) + "/req").c_str());
  ud.topics[0] = cloudlink::req_topic;
  std::fprintf(stderr, "topic = %s!!!!!!!!!!!\n", cloudlink::req_topic);
  links::write_topic(cloudlink::res_topic, ("kt/dev/gw/" + std::string(info.gwid) + "/data").c_str());
  std::printf("res_topic:%s\n", cloudlink::res_topic);
  std::fflush(stdout);
  ud.res_topic = cloudlink::res_topic;
  char will_topic[128] = {};
  std::snprintf(will_topic, sizeof will_topic, "kt/dev/gw/%s/will", info.gwid);

  std::string id;
  try {
    id = links::cloud_client_id(info.gwid);
  } catch (const std::bad_alloc &) {
    if (!links::is_quiet(&ud.quiet)) std::fputs("Error: Out of memory.\n", stderr);
    return 1;
  }
  links::Client client(cloudlink::gate, id.c_str(), &ud, &ud.quiet);
  if (!client) return 1;
  if (!links::set_will(client.get(), will_topic, will.size(), will.data(), 1, &ud.quiet)) return 1;
  mosquitto_log_callback_set(client.get(), my_log_callback);
  if (mosquitto_username_pw_set(client.get(), ud.username, ud.password) != MOSQ_ERR_SUCCESS) {
    if (!links::is_quiet(&ud.quiet)) std::fputs("Error: Problem setting username and password.\n", stderr);
    return 1;
  }
  if (mosquitto_tls_psk_set(client.get(), psk->key.c_str(), psk->identity.c_str(), nullptr) !=
      MOSQ_ERR_SUCCESS) {
    if (!links::is_quiet(&ud.quiet)) std::fputs("Error: Problem setting TLS-PSK options.\n", stderr);
    return 1;
  }
  links::install_handlers(client.get(), links::Handlers{my_connect_callback, my_disconnect_callback,
                                                        my_message_callback, my_publish_callback,
                                                        my_subscribe_callback});
  client.publish();
  links::connect_and_loop(client.get(), info.domain, info.port, kKeepalive, &ud.quiet);
  return 0;
}

}  // namespace

extern "C" LINK_EXPORT int start_client(std::string &server_info, std::string &will_payload,
                                        const char *gwid) {
  return links::guarded("start_client", -1, [&] { return run(server_info, will_payload, gwid); });
}
