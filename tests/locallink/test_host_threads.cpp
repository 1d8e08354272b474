// Host threads against a running local link: QoS 1 publishers through
// broker restarts. This also runs under ThreadSanitizer.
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
