// Host threads against a running local link: publishers that never pause
// while the host disconnects, a subscriber that calls while the start sets
// up, and QoS 1 publishers through broker restarts. These also run under
// ThreadSanitizer.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_host.h"
#include "locallink.h"
#include "process.h"

namespace {

using namespace local_test;
using namespace std::chrono_literals;
using testing_support::poll_until;
using Clock = std::chrono::steady_clock;

std::atomic<int> sessions{0}, connects_logged{0}, losses{0};
std::atomic<bool> qos_one{false};

void on_connect(mosquitto *, void *user, int rc) {
  if (rc != 0) return;
  if (qos_one) __atomic_store_n(&static_cast<userdata *>(user)->topic_qos, 1, __ATOMIC_RELAXED);
  ++sessions;
}
void on_disconnect(mosquitto *, void *, int) { ++losses; }
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *text) {
  if (std::strstr(text, " sending CONNECT")) ++connects_logged;
}

class LocalHostThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions = connects_logged = losses = 0;
    qos_one = false;
    register_collback_local(on_connect, on_message, on_subscribe, on_log, on_disconnect, nullptr);
    address = testing_support::free_loopback_address(1883);
    broker = local_broker(address);
  }
  // Runs start_client_local on a thread of its own.
  void start() {
    runner = std::thread([this] {
      std::string digest;
      result = start_client_local(0, kGateway, address.c_str(), 0, 0, digest);
      returned = true;
    });
  }
  std::string address;
  std::unique_ptr<testing_support::Broker> broker;
  std::thread runner;
  std::atomic<bool> returned{false};
  int result = -2;
  testing_support::RestoreSigchld restore;
};

// Once the handle is withdrawn the publishers' calls find no client and
// hold nothing up; the run ends with its one-second pause.
// The topics of the QoS 1 PUBLISHes a broker log shows, lines such as
// "Received PUBLISH from <id> (d0, q1, r0, m7, 'local/q1/3/17', ... (5 bytes))".
void add_qos1_topics(const std::string &log, std::set<std::string> &topics) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Received PUBLISH from ") == std::string::npos) continue;
    if (line.find(", q1, r0, m") == std::string::npos) continue;
    const size_t begin = line.find("'local/q1/");
    const size_t end = begin == std::string::npos ? begin : line.find('\'', begin + 1);
    if (end != std::string::npos) topics.insert(line.substr(begin + 1, end - begin - 1));
  }
}

TEST_F(LocalHostThreads, PublishersDoNotHoldUpTheTeardown) {
  start();
  ASSERT_TRUE(poll_until([] { return sessions == 1; }, 10s));
  std::atomic<bool> stop{false};
  std::atomic<long> published{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      while (!stop)
        if (data_publish_local("load", "local/data") == MOSQ_ERR_SUCCESS) ++published;
    });
  // A thousand accepted: libmosquitto writes what is queued before the
  // DISCONNECT, so the time the loop takes to end grows with it.
  ASSERT_TRUE(poll_until([&] { return published >= 1000; }, 10s));
  const auto asked = Clock::now();
  EXPECT_EQ(disconnect_local(), MOSQ_ERR_SUCCESS);
  const bool torn_down = poll_until([] { return __atomic_load_n(&mosq_local, __ATOMIC_SEQ_CST) == nullptr; }, 5s);
  const auto took = Clock::now() - asked;
  const bool ended = poll_until([&] { return returned.load(); }, 5s);
  stop = true;
  for (auto &t : threads) t.join();
  runner.join();
  std::printf("%ld publishes accepted; torn down %lld ms after the disconnect\n", published.load(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(torn_down) << "the client was still up 5 s after disconnect_local";
  EXPECT_TRUE(ended);
  EXPECT_EQ(result, 0);
  EXPECT_GT(published, 0);
}

// A SUBSCRIBE queued before the CONNECT would have the broker drop the
// client; the handle appears only once the CONNECT is queued, so the first
// attempt connects and the broker keeps the connection.
TEST_F(LocalHostThreads, SubscribingDuringTheSetUpCostsNoConnect) {
  std::atomic<bool> stop{false};
  std::atomic<long> without_client{0}, subscribed{0};
  std::thread subscriber([&] {
    while (!stop) {
      const int rc = subscribe_local("local/x", 0);
      EXPECT_TRUE(one_of(rc, {MOSQ_ERR_INVAL, MOSQ_ERR_SUCCESS})) << rc;
      ++(rc == MOSQ_ERR_SUCCESS ? subscribed : without_client);
      // Calls race the handle at full speed; once they reach the client they
      // go at a host's pace: a flood of SUBSCRIBEs without pause keeps
      // libmosquitto's loop writing (no Nagle: the socket never fills) and
      // it would read no CONNACK at all.
      if (rc == MOSQ_ERR_SUCCESS) std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(poll_until([&] { return without_client > 0; }, 10s));
  start();
  const bool connected = poll_until([] { return sessions == 1; }, 10s);
  std::this_thread::sleep_for(1s);
  stop = true;
  subscriber.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(connects_logged, 1);
  EXPECT_EQ(losses, 0);
  EXPECT_EQ(disconnect_local(), MOSQ_ERR_SUCCESS);
  runner.join();
  EXPECT_GT(without_client, 0);
  EXPECT_GT(subscribed, 0);
  const std::string log = broker->log();
  EXPECT_EQ(count_of(log, connection_log(getpid())), 1u) << log;
  EXPECT_EQ(log.find("protocol error"), std::string::npos) << log;
}

// Every QoS 1 message the library accepted (0) reaches the broker, through
// three broker restarts that the loop reconnects from by itself; no
// publish ever makes the broker drop a reconnecting client.
TEST_F(LocalHostThreads, QosOnePublishesThroughBrokerRestarts) {
  qos_one = true;
  start();
  ASSERT_TRUE(poll_until([] { return sessions == 1; }, 10s));
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::string>> accepted(4);
  std::atomic<long> no_connection{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        const std::string topic = "local/q1/" + std::to_string(t) + "/" + std::to_string(n);
        const int rc = data_publish_local("m", topic.c_str());
        EXPECT_TRUE(one_of(rc, {MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
        if (rc == MOSQ_ERR_SUCCESS) accepted[t].push_back(topic);
        if (rc == MOSQ_ERR_NO_CONN) ++no_connection;
        std::this_thread::sleep_for(1ms);
      }
    });
  for (int restart = 1; restart <= 3; ++restart) {
    std::this_thread::sleep_for(300ms);
    broker->stop();
    std::this_thread::sleep_for(300ms);
    broker->start();
    ASSERT_TRUE(poll_until([&] { return sessions == restart + 1; }, 10s)) << "restart " << restart;
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto &t : threads) t.join();
  // The last messages are acknowledged within a moment.
  std::set<std::string> expected;
  for (const auto &topics : accepted) expected.insert(topics.begin(), topics.end());
  std::set<std::string> received;
  poll_until([&] {
    add_qos1_topics(broker->log(), received);
    return std::includes(received.begin(), received.end(), expected.begin(), expected.end());
  }, 10s);
  std::vector<std::string> lost;
  std::set_difference(expected.begin(), expected.end(), received.begin(), received.end(), std::back_inserter(lost));
  EXPECT_EQ(disconnect_local(), MOSQ_ERR_SUCCESS);
  runner.join();
  std::printf("%zu QoS 1 messages accepted, %zu lost, %ld refused without a session; %d connect attempts, %d sessions\n",
              expected.size(), lost.size(), no_connection.load(), connects_logged.load(), sessions.load());
  EXPECT_TRUE(lost.empty()) << lost.size() << " lost, the first " << lost.front();
  EXPECT_EQ(broker->log().find("protocol error"), std::string::npos);
  EXPECT_EQ(connects_logged, sessions) << "a connect attempt to a running broker failed";
  EXPECT_GT(expected.size(), 0u);
}

}  // namespace
