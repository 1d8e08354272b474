// CLOUDLINK_TCP_NODELAY as a host sets it, on the socket of the connection.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "cloudlink.h"
#include "http_server.h"
#include "nodelay_cases.h"
#include "process.h"
#include "settings_env.h"

namespace {

using namespace cloud_test;
using namespace nodelay_test;

// Holds -2 until an accepted connection has been read, so a run without a session is told apart
// from a real reading.
std::atomic<int> seen{-2};

// Reads the option while the session's socket is still open, then ends the session. That order
// matters, and the disconnect is also what lets start_client return to the test body.
void on_connect(mosquitto *client, void *, int rc) {
  if (rc != 0) return;
  seen = socket_nodelay(client);
  disconnect_server();
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

class CloudNodelay : public ::testing::TestWithParam<NodelayCase> {};

TEST_P(CloudNodelay, ReachesTheSocket) {
  const NodelayCase &c = GetParam();
  auto broker = cloud_broker();
  testing_support::RestoreSigchld restore;
  testing_support::ScopedSetting setting(cloudlink::kNodelay, c.value);
  register_collback(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
  // The variable outlives one parameter's run, so a reading from the row before must not count
  // here.
  seen = -2;
  std::string doc = document("127.0.0.1", broker->port()), will = "gone", err;
  int result = -2;
  {
    // The capture ends with this block, before the expectations, so their failure messages reach
    // the real output. The text has to be copied out while the capture lives.
    testing_support::Capture capture;
    // Blocks the test's own thread until on_connect disconnects, so no second thread is needed.
    result = start_client(doc, will, kGateway);
    err = capture.err();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(seen, c.socket_nodelay);
  // Compares the whole of standard error, so one extra or missing line fails. The complaint is
  // expected just for the rows that set it.
  EXPECT_EQ(err, std::string("topic = kt/dev/gw/") + kDeviceKey + "/req!!!!!!!!!!!\n" +
                     (c.complaint ? "start_client: CLOUDLINK_TCP_NODELAY must be 0 or 1; using 1.\n" : ""));
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudNodelay, ::testing::ValuesIn(nodelay_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The TLS handshake and the CONNECT go with Nagle (an early CONNECT without
// it met the broker's Nagle and this side's delayed ACK); the setting
// applies from the CONNACK on, again after the loop's own reconnect.
Readings readings;

class CloudNodelayReconnect : public ::testing::TestWithParam<NodelayCase> {};

TEST_P(CloudNodelayReconnect, NagleUntilEachConnack) {
  using namespace std::chrono_literals;
  const NodelayCase &c = GetParam();
  auto broker = cloud_broker();
  testing_support::RestoreSigchld restore;
  testing_support::ScopedSetting setting(cloudlink::kNodelay, c.value);
  register_collback([](mosquitto *client, void *, int rc) { if (rc == 0) readings.connack(client); }, on_message,
                    on_subscribe, [](mosquitto *client, void *, int, const char *text) { readings.log_line(client, text); },
                    nullptr, nullptr);
  readings.clear();
  std::string doc = document("127.0.0.1", broker->port()), will = "gone";
  int result = -2;
  bool second = false;
  {
    testing_support::Capture capture;
    // start_client holds its thread for as long as the link lives, reconnects included, so it gets
    // one of its own while this thread restarts the broker.
    std::thread runner([&] { result = start_client(doc, will, kGateway); });
    const bool first = testing_support::poll_until([] { return readings.connacks() == 1; }, 10s);
    // A broker restart closes the connection cleanly: libmosquitto's loop
    // reconnects by itself.
    if (first) {
      broker->stop();
      broker->start();
    }
    second = first && testing_support::poll_until([] { return readings.connacks() == 2; }, 15s);
    // Runs after a failed wait too. The assertion has to come after the join, since leaving the
    // block with a joinable std::thread would terminate the program.
    disconnect_server();
    runner.join();
  }
  ASSERT_TRUE(second) << testing::PrintToString(readings.get());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(readings.get(), two_connections(c.socket_nodelay));
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudNodelayReconnect,
                         ::testing::Values(nodelay_cases()[0], nodelay_cases()[2]),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
