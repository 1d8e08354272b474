// One connection of the local links, from the library's initialisation to
// the teardown: locallink runs one per start, uartlink one after another.
#pragma once

#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "client_gate.h"
#include "identity.h"
#include "records.h"
#include "session.h"

namespace links {

// The library's exported slots, read when the cycle installs them. A null
// `disconnect` slot pointer means the library has no such slot.
struct LocalSlots {
  connect_handler *connect;
  message_handler *message;
  subscribe_handler *subscribe;
  log_handler *log;
  disconnect_handler *disconnect;
  publish_handler *publish;
};

struct LocalLink {
  const char *function;
  ClientGate &gate;
  LocalSlots slots;
  char (&req_topic)[100];
  char (&res_topic)[100];
  const char *will_topic;
};

// The first steps of every start: the signal settings, which hold even when
// the start is refused, then the test of the four handlers a start needs.
inline bool local_start_allowed(const LocalSlots &slots) {
  ignore_signals();
  return handlers_registered(reinterpret_cast<const void *>(*slots.connect),
                             reinterpret_cast<const void *>(*slots.message),
                             reinterpret_cast<const void *>(*slots.subscribe),
                             reinterpret_cast<const void *>(*slots.log));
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
    if (!is_quiet(&ud.quiet)) std::fputs("Error: Out of memory.\n", stderr);
    return 1;
  }
  std::printf("id:%s\n", id.c_str());
  std::fflush(stdout);

  Client client(link.gate, id.c_str(), &ud, &ud.quiet);
  if (!client) return 1;
  mosquitto_log_callback_set(client.get(), *link.slots.log);
  if (!set_will(client.get(), link.res_topic, payload.size(), payload.data(), info.qos, &ud.quiet)) return 1;
  install_handlers(client.get(), Handlers{*link.slots.connect,
                                          link.slots.disconnect ? *link.slots.disconnect : nullptr,
                                          *link.slots.message, *link.slots.publish, *link.slots.subscribe});
  client.publish();
  connect_and_loop(client.get(), broker, kLocalPort, kLocalKeepalive, &ud.quiet);
  return 0;
}

}  // namespace links
