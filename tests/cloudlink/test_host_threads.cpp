// Host threads against a running cloud link: will changes while libmosquitto
// reconnects inside its loop. This also runs under ThreadSanitizer.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "cloudlink.h"
#include "process.h"
#include "settings_env.h"

namespace {

using namespace cloud_test;
using namespace std::chrono_literals;
using testing_support::poll_until;
using Clock = std::chrono::steady_clock;

std::atomic<int> refused{0}, accepted{0}, connects_logged{0};

void count_connect(mosquitto *, void *, int rc) { ++(rc == 0 ? accepted : refused); }
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void count_log(mosquitto *, void *, int, const char *text) {
  if (std::strstr(text, " sending CONNECT")) ++connects_logged;
}

class CloudHostThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    refused = accepted = connects_logged = 0;
    register_collback(count_connect, on_message, on_subscribe, count_log, nullptr, nullptr);
    broker = cloud_broker();
  }
  testing_support::CleanSettings clean_settings;
  std::unique_ptr<testing_support::Broker> broker;
  testing_support::RestoreSigchld restore;
};

// The broker refuses the password, so the loop sends a CONNECT about once a
// second, reading the will each time, while host threads replace and clear
// it without pause. Under the sanitizers: no report; the run ends with the
// host's disconnect.
TEST_F(CloudHostThreads, WillChangesWhileTheLoopReconnects) {
  std::string doc = document("127.0.0.1", broker->port(), "not-the-password"), will = "gone";
  int result = -2;
  std::thread runner([&] { result = start_client(doc, will, kGateway); });
  ASSERT_TRUE(poll_until([] { return refused >= 1; }, 10s));

  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string payload(100 + 50 * t, 'w');
      while (!stop) {
        const int set = setwill("kt/dev/gw/GW0001/will", payload.data(), static_cast<int>(payload.size()));
        const int cleared = clearwill();
        EXPECT_TRUE(set == MOSQ_ERR_SUCCESS || set == MOSQ_ERR_INVAL) << set;
        EXPECT_TRUE(cleared == MOSQ_ERR_SUCCESS || cleared == MOSQ_ERR_INVAL) << cleared;
        // libmosquitto's checks still answer at once.
        EXPECT_EQ(setwill("kt/#", "x", 1), MOSQ_ERR_INVAL);
        changes += 2;
      }
    });
  const int before = refused;
  EXPECT_TRUE(poll_until([&] { return refused >= before + 4; }, 15s)) << refused - before << " refusals";
  // Between two attempts libmosquitto has no connection, and says so; the
  // disconnect ends the loop all the same.
  const int disconnected = disconnect_server();
  EXPECT_TRUE(disconnected == MOSQ_ERR_SUCCESS || disconnected == MOSQ_ERR_NO_CONN) << disconnected;
  runner.join();
  stop = true;
  for (auto &t : threads) t.join();
  std::printf("%d refused CONNECTs, %ld will changes\n", refused.load(), changes.load());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(mosq, nullptr);
  EXPECT_EQ(accepted, 0);
}

}  // namespace
