// LOCALLINK_TCP_NODELAY as a host sets it, on the socket of the connection.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_server.h"
#include "local_host.h"
#include "locallink.h"
#include "nodelay_cases.h"
#include "process.h"
#include "settings_env.h"

namespace {

using namespace local_test;
using namespace nodelay_test;

// Holds -2 until a connect succeeds, so a run that never got a session can be told from one whose
// socket was read.
std::atomic<int> seen{-2};

// Reads the option while the connection is still up, then disconnects. That disconnect is what
// lets the blocking start_client_local return, so the test needs no second thread. A refused
// connect changes nothing and does not end the run.
void on_connect(mosquitto *client, void *, int rc) {
  if (rc != 0) return;
  seen = socket_nodelay(client);
  disconnect_local();
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

class LocalNodelay : public ::testing::TestWithParam<NodelayCase> {};

TEST_P(LocalNodelay, ReachesTheSocket) {
  const NodelayCase &c = GetParam();
  const std::string address = testing_support::free_loopback_address(1883);
  auto broker = local_broker(address);
  testing_support::RestoreSigchld restore;
  testing_support::ScopedSetting setting(links::kLocalNodelay, c.value);
  register_collback_local(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
  seen = -2;
  std::string digest, err;
  int result = -2;
  {
    testing_support::Capture capture;
    result = start_client_local(0, kGateway, address.c_str(), 0, 0, digest);
    // Read while the capture is alive. The expectations come after the block, so their failure
    // messages are not captured.
    err = capture.err();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(seen, c.socket_nodelay);
  // The whole error output is compared: the topic line for every case, followed by the complaint
  // only where the case expects one. Any further line fails the test.
  EXPECT_EQ(err, std::string(kTopicLine) +
                     (c.complaint ? "start_client_local: LOCALLINK_TCP_NODELAY must be 0 or 1; using 1.\n" : ""));
}

INSTANTIATE_TEST_SUITE_P(Local, LocalNodelay, ::testing::ValuesIn(nodelay_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A local connect is the same with either setting (no handshake before the
// CONNECT), but the links share the rule: Nagle until each CONNACK, the
// setting from then on, again after the loop's own reconnect.
Readings readings;

class LocalNodelayReconnect : public ::testing::TestWithParam<NodelayCase> {};

TEST_P(LocalNodelayReconnect, NagleUntilEachConnack) {
  using namespace std::chrono_literals;
  const NodelayCase &c = GetParam();
  const std::string address = testing_support::free_loopback_address(1883);
  auto broker = local_broker(address);
  testing_support::RestoreSigchld restore;
  testing_support::ScopedSetting setting(links::kLocalNodelay, c.value);
  // The handlers are plain function pointers, so these lambdas cannot capture, and the readings
  // they fill live at namespace scope.
  register_collback_local([](mosquitto *client, void *, int rc) { if (rc == 0) readings.connack(client); },
                          on_message, on_subscribe,
                          [](mosquitto *client, void *, int, const char *text) { readings.log_line(client, text); },
                          nullptr, nullptr);
  // The readings outlast a test, so those of the previous parameter must go before the link
  // starts.
  readings.clear();
  std::string digest;
  int result = -2;
  bool second = false;
  {
    testing_support::Capture capture;
    std::thread runner([&] { result = start_client_local(0, kGateway, address.c_str(), 0, 0, digest); });
    const bool first = testing_support::poll_until([] { return readings.connacks() == 1; }, 10s);
    // The restart cuts the session, and the second CONNACK must come from the loop's own
    // reconnect, as start_client_local is called only once. Without a first CONNACK the restart
    // and the second wait are skipped.
    if (first) {
      broker->stop();
      broker->start();
    }
    second = first && testing_support::poll_until([] { return readings.connacks() == 2; }, 15s);
    disconnect_local();
    // Joined before any assertion: an ASSERT that returned with the thread still joinable would
    // terminate the program, and result is written by that thread.
    runner.join();
  }
  ASSERT_TRUE(second) << testing::PrintToString(readings.get());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(readings.get(), two_connections(c.socket_nodelay));
}

// The indexes are positions in nodelay_cases(), so reordering that list changes which cases run
// here.
INSTANTIATE_TEST_SUITE_P(Local, LocalNodelayReconnect, ::testing::Values(nodelay_cases()[0], nodelay_cases()[2]),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
