// start_client_local against every broker of the table, in host child
// processes, watched by an independent client on the same broker.
#include <mosquitto.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "broker.h"
#include "broker_table.h"
#include "broker_host.h"
#include "process.h"

namespace {

using namespace broker_test;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::Observer;

std::unique_ptr<LocalLink> local;
std::string reply_topic;  // set before each child starts

// The host of the child: it subscribes to the request topic at QoS 2 on
// connect, answers every message there on `reply_topic` at QoS 1, and ends
// the run on "stop".
void on_connect(mosquitto *, void *user, int rc) {
  auto *u = static_cast<userdata *>(user);
  u->topic_qos = 1;
  std::printf("connected %d subscribe %d\n", rc, local->subscribe(u->topics[0], 2));
}
void on_subscribe(mosquitto *, void *, int, int count, const int *granted) {
  std::printf("granted %d\n", count > 0 ? granted[0] : -1);
}
void on_message(mosquitto *, void *, const mosquitto_message *m) {
  const std::string payload(static_cast<const char *>(m->payload), m->payloadlen);
  std::printf("message %s %s qos %d\n", m->topic, payload.c_str(), m->qos);
  if (payload == "stop") {
    std::printf("disconnect %d\n", local->disconnect());
    return;
  }
  std::printf("reply %d\n", local->publish(("echo " + payload).c_str(), reply_topic.c_str()));
}
void on_log(mosquitto *, void *, int, const char *) {}
void on_disconnect(mosquitto *, void *, int rc) { std::printf("disconnected %d\n", rc); }

int run_local_host(const std::string &gwid, const std::string &address) {
  local = std::make_unique<LocalLink>(local_link(uart_test::open_library(kLocallinkPath)));
  local->register6(on_connect, on_message, on_subscribe, on_log, on_disconnect, nullptr);
  std::string digest;
  int rc = local->start_local(0, gwid.c_str(), address.c_str(), 0, 0, digest);
  std::printf("start returned %d\n", rc);
  return rc;
}

class LocalLinkOnBroker : public OnBroker {
 protected:
  void SetUp() override {
    OnBroker::SetUp();
    reply_topic = "brokers/up/" + gwid;
  }
  // Starts the host and waits until its subscription is granted.
  std::unique_ptr<Child> connected_host() {
    auto child = std::make_unique<Child>([&] { return run_local_host(gwid, broker->address()); });
    EXPECT_TRUE(child->wait_out("granted ")) << child->out() << child->err();
    return child;
  }
};

// Connect, the subscription at the broker's highest QoS, a message from the
// broker to the link and the link's answer back, each at QoS 1.
TEST_P(LocalLinkOnBroker, SubscribesAndPublishesBothWays) {
  auto replies = observer(reply_topic);
  auto host = connected_host();
  EXPECT_NE(host->out().find("connected 0 subscribe 0\n"), std::string::npos) << host->out();
  EXPECT_NE(host->out().find("granted " + std::to_string(GetParam().max_qos) + "\n"), std::string::npos)
      << host->out();

  replies.publish("gw/tesmorcc", "ping", 1);
  auto reply = replies.next();
  ASSERT_TRUE(reply) << host->out() << host->err();
  EXPECT_EQ(reply->topic, reply_topic);
  EXPECT_EQ(reply->payload, "echo ping");
  EXPECT_EQ(reply->qos, 1);
  EXPECT_FALSE(reply->retain);
  EXPECT_NE(host->out().find("message gw/tesmorcc ping qos 1\nreply 0\n"), std::string::npos) << host->out();
  host->kill(SIGKILL);
}

// "stop" makes the host's handler call disconnect_local: the run ends with
// 0 after its pause, and the broker sends no will.
TEST_P(LocalLinkOnBroker, CleanDisconnectSendsNoWill) {
  auto wills = observer("gw/will");
  auto host = connected_host();
  wills.publish("gw/tesmorcc", "stop");
  EXPECT_EQ(host->wait(15s), 0) << host->out() << host->err();
  EXPECT_NE(host->out().find("disconnect 0\ndisconnected 0\nstart returned 0\n"), std::string::npos) << host->out();
  // A marker behind any will: the first message must be the marker.
  wills.publish("gw/will", "marker " + gwid);
  auto first = wills.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "marker " + gwid);
}

// The broker sends the gateway's loss notice when the host process dies.
TEST_P(LocalLinkOnBroker, WillAfterTheHostIsKilled) {
  auto wills = observer("gw/will");
  auto host = connected_host();
  host->kill(SIGKILL);
  auto will = wills.next(15s);
  ASSERT_TRUE(will) << "no will";
  EXPECT_EQ(will->topic, "gw/will");
  EXPECT_EQ(will->payload, will_payload(gwid));
  EXPECT_EQ(will->qos, 0);
  EXPECT_FALSE(will->retain);
}

INSTANTIATE_TEST_SUITE_P(Brokers, LocalLinkOnBroker, ::testing::ValuesIn(testing_support::broker_table()),
                         row_name);

}  // namespace
