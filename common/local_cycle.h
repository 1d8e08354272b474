// One connection of the local links, from the library's initialisation to
// the teardown: locallink runs one per start, uartlink one after another.
#pragma once

#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "client.h"
#include "client_gate.h"
#include "identity.h"
#include "nodelay.h"
#include "quiet.h"
#include "record.h"
#include "records.h"
#include "registration.h"
#include "start_checks.h"

namespace links {

struct LocalLink {
  const char *function;
  ClientGate &gate;
  // Read as one registration when the start begins and when each cycle
  // installs the handlers.
  HandlerSlots slots;
  char (&req_topic)[100];
  char (&res_topic)[100];
  const char *will_topic;
};

// The first steps of every start (see start_allowed).
inline bool local_start_allowed(const LocalLink &link) {
  return start_allowed(read_registration(link.gate.state(), link.slots));
}

constexpr int kLocalPort = 1883;
constexpr int kLocalKeepalive = 10;

// -1: a text that does not fit (nothing initialised); 1: a set-up step
// failed; 0: the connection was attempted and has been torn down.
template <class Record>
int run_local_cycle(const LocalLink &link, Record &ud, const char *gwid, const char *host,
                    std::string *digest) {
  if (!text_argument_ok(link.function, "gateway id", gwid, kMaxGatewayId) ||
      !text_argument_ok(link.function, "broker host", host, kMaxBrokerHost))
    return -1;

  MosquittoLibrary library;
  mqttsinfo info{};
  std::memcpy(info.gwid, gwid, std::strlen(gwid));
  if (digest) *digest = info.digest;

  fill_record(ud, info);
  char broker[kMaxBrokerHost + 1] = {};
  std::memcpy(broker, host, std::strlen(host));

  TopicList topics(ud.topics);
  if (!topics) return 1;
  ud.mode = 1;
  write_topic(link.req_topic, "gw/tesmorcc");
  ud.topics[ud.topic_count - 1] = link.req_topic;
  std::fprintf(stderr, "topic = %s!!!!!!!!!!!\n", link.req_topic);
  write_topic(link.res_topic, link.will_topic);
  std::printf("res_topic:%s\n", link.res_topic);
  ud.res_topic = link.res_topic;

  const std::string payload = will_payload(info.gwid);
  std::printf("will_payload:%s,will_payloadlen:%ld\n", payload.c_str(), static_cast<long>(payload.size()));
  std::string id;
  try {
    id = local_client_id(static_cast<long>(getpid()), host_name().c_str());
  } catch (const std::bad_alloc &) {
    quiet_error(&ud.quiet, "Error: Out of memory.\n");
    return 1;
  }
  std::printf("id:%s\n", id.c_str());
  std::fflush(stdout);

  Client client(link.gate, id.c_str(), &ud, &ud.quiet);
  if (!client) return 1;
  client.nodelay_from_connack(apply_nodelay(client.get(), kLocalNodelay, link.function));
  const Handlers handlers = read_registration(link.gate.state(), link.slots);
  client.install_log(handlers);
  if (!client.set_will(link.res_topic, payload.size(), payload.data(), info.qos, &ud.quiet)) return 1;
  client.install_events();
  client.connect_and_loop(broker, kLocalPort, kLocalKeepalive, &ud.quiet);
  return 0;
}

}  // namespace links
