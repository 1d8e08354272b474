// One connection of the local links, from the library's initialisation to
// the teardown: locallink runs one per start, uartlink one after another.
#pragma once

#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
#include "text.h"

namespace links {

struct LocalLink {
  const char *function;
  ClientGate &gate;
  // Read as one registration when the start begins and when each cycle
  // installs the handlers.
  HandlerSlots slots;
  char (&req_topic)[100];
  char (&will_topic)[100];  // the record's res_topic points here
  const char *will_topic_text;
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
  // The lines and texts of the set-up, built on the stack (see text.h).
  put_line(stderr, Text<128>().add("topic = ").add(link.req_topic).add("!!!!!!!!!!!\n"));
  write_topic(link.will_topic, link.will_topic_text);
  put_line(stdout, Text<128>().add("res_topic:").add(link.will_topic).add("\n"));
  ud.res_topic = link.will_topic;

  const Text<100> payload = will_payload(info.gwid);
  put_line(stdout, Text<160>()
                       .add("will_payload:")
                       .add(payload.c_str(), payload.size())
                       .add(",will_payloadlen:")
                       .add(static_cast<long>(payload.size()))
                       .add("\n"));
  char name[256];
  const Text<24> id = local_client_id(static_cast<long>(getpid()), host_name(name));
  put_line(stdout, Text<32>().add("id:").add(id.c_str(), id.size()).add("\n"));
  std::fflush(stdout);

  Client client(link.gate, id.c_str(), &ud, &ud.quiet);
  if (!client) return 1;
  client.nodelay_from_connack(apply_nodelay(client.get(), kLocalNodelay, link.function));
  const Handlers handlers = read_registration(link.gate.state(), link.slots);
  client.install_log(handlers);
  if (!client.set_will(link.will_topic, payload.size(), payload.c_str(), info.qos, &ud.quiet)) return 1;
  client.install_events();
  client.connect_and_loop(broker, kLocalPort, kLocalKeepalive, &ud.quiet);
  return 0;
}

}  // namespace links
