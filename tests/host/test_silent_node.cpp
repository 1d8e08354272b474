// gateway-host against a cloud node that goes silent: the node's mosquitto
// is stopped (SIGSTOP) while its stunnel terminator stays up, so the TCP
// and TLS session stays open and nothing fails. With QoS 1 messages
// flowing, the host finds it by the acknowledgements that stop coming
// (--ack-failover, default 10 s), ends the run, follows the server info to
// the next node, and every accepted reading arrives at a watcher there,
// with the silent node still stopped.
//
// The frozen node passes every data message on to the next one over a
// mosquitto bridge, as the nodes of a cluster share their routing: what
// it acknowledged before it stopped is at the next node too.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "backoff.h"
#include "cloud_nodes.h"
#include "host_run.h"
#include "loopback.h"
#include "server_config.h"

namespace {

using namespace std::chrono_literals;
using host_test::HostRun;
using testing_support::Observer;
using Clock = std::chrono::steady_clock;

// A mosquitto with the cloud's user that bridges kt/dev/gw/# on to the
// broker at 127.0.0.1:`next_port`; it can be stopped and continued.
class BridgedNode {
 public:
  explicit BridgedNode(int next_port) {
    testing_support::BrokerFiles files;
    files.port = testing_support::free_port();
    files.users = {{cloud_test::kUser, cloud_test::kPassword}};
    port_ = files.port;
    const std::string conf = testing_support::write_broker_files(dir_.path(), files);
    const std::string bridge = testing_support::read_file(conf) + "connection next\naddress 127.0.0.1:" +
                               std::to_string(next_port) +
                               "\ntopic kt/dev/gw/# out 1\ncleansession true\nbridge_protocol_version mqttv311\n";
    dir_.write("mosquitto.conf", bridge);
    pid_ = testing_support::spawn({testing_support::find_program("mosquitto"), "-c", conf}, dir_.file("stdout.log"));
    if (!testing_support::poll_until(
            [&] {
              // The bridge's connection takes the host's name in front.
              return log().find("Received CONNACK on connection ") != std::string::npos &&
                     testing_support::port_open("127.0.0.1", port_);
            },
            10000ms))
      throw std::runtime_error("the bridged mosquitto did not start:\n" + log());
  }
  ~BridgedNode() {
    ::kill(pid_, SIGCONT);
    testing_support::stop_process(pid_);
  }
  int port() const { return port_; }
  void freeze() const { ::kill(pid_, SIGSTOP); }
  std::string log() const {
    return testing_support::read_file(dir_.file("broker.log")) + testing_support::read_file(dir_.file("stdout.log"));
  }

 private:
  testing_support::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char *const kCloudSubscribed = "[cloud] subscribed to kt/dev/gw/DK42/req";
const char *const kSilent = "[bridge] no acknowledgement from the cloud for ";

TEST(GatewayHostSilentNode, ANodeFrozenBehindItsTerminatorIsLeftWithinTheBoundAndNoReadingIsLost) {
  testing_support::RestoreSigchld restore;
  testing_support::BrokerOptions next_options;
  next_options.users = {{cloud_test::kUser, cloud_test::kPassword}};
  testing_support::Broker next(next_options);
  BridgedNode silent(next.observer_port());
  host_test::ServerInfo info;
  auto silent_terminator = info.terminator(silent.port());
  auto next_terminator = info.terminator(next.port());
  info.point_at(silent_terminator->port());
  auto local = host_test::local_broker();
  Observer watch("127.0.0.1", next.observer_port(), "kt/dev/gw/SILENT1/data");

  // The defaults, but for a short backoff: a run that did not stay up
  // long is not at stake here.
  HostRun host({"--local", local->address(), "--cloud", info.url(), "--gwid", "SILENT1", "--retry", "0.5",
                "--retry-cap", "1"});
  ASSERT_TRUE(host.wait_for(kCloudSubscribed)) << host.log();
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.log();
  Observer device(local->address(), 1883, "device/unused");

  // 10 readings a second for 25 s; the node stops after 4 s, once the run
  // has stayed up long enough for the next start to go at once.
  constexpr int kReadings = 250;
  constexpr int kFreezeAt = 40;
  const auto started = Clock::now();
  Clock::time_point frozen{}, found{}, back{};
  for (int i = 1; i <= kReadings; ++i) {
    device.publish("gw/tesmorcc", "reading " + std::to_string(i), 1);
    if (i == kFreezeAt) {
      std::this_thread::sleep_until(started + host::kStableConnection + 500ms);
      info.point_at(next_terminator->port());
      silent.freeze();
      frozen = Clock::now();
    }
    if (frozen != Clock::time_point{}) {
      if (found == Clock::time_point{} && host.count(kSilent) > 0) found = Clock::now();
      if (back == Clock::time_point{} && host.count(kCloudSubscribed) > 1) back = Clock::now();
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(testing_support::poll_until([&] { return host.count(kCloudSubscribed) > 1; }, 30000ms)) << host.log();
  if (found == Clock::time_point{}) found = Clock::now();
  if (back == Clock::time_point{}) back = Clock::now();
  std::printf("silent node found %.2f s after it stopped, the host back on the next node after %.2f s\n",
              seconds(found - frozen), seconds(back - frozen));
  ::testing::Test::RecordProperty("found_ms", static_cast<int>(seconds(found - frozen) * 1000));
  ::testing::Test::RecordProperty("back_ms", static_cast<int>(seconds(back - frozen) * 1000));
  EXPECT_EQ(host.count(kSilent), 1u) << host.log();
  EXPECT_GE(seconds(found - frozen), 9.5) << host.log();
  EXPECT_LT(seconds(found - frozen), 12.0) << host.log();
  // The move: a pause drawn up to 1.5 s, the fetch and the TLS connect to
  // the next node (longer where an emulator runs the handshake).
  EXPECT_LT(seconds(back - found), seconds(testing_support::scaled(3000ms))) << host.log();
  // The move skips the backoff pause, as after a loss: its pause is drawn
  // up to 1.5 s.
  const double pause = host.seconds_after("[cloud] starting again in ");
  EXPECT_GE(pause, 0.0) << host.log();
  EXPECT_LE(pause, 1.5) << host.log();
  EXPECT_EQ(host.count("port:" + std::to_string(next_terminator->port()) + ","), 1u) << host.log();

  // Every reading at the next node, the silent one still stopped.
  host_test::Stream stream;
  while (stream.seen.size() < static_cast<std::size_t>(kReadings)) {
    auto message = watch.next(30000ms);
    if (!message) break;
    ++stream.received;
    stream.seen.insert(message->payload);
  }
  host_test::expect_every_reading(stream, kReadings, host.log());
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.count("[bridge] cloud messages: 250 accepted, 250 delivered, "), 1u) << host.log();
  EXPECT_EQ(host.count("[bridge] dropped"), 0u) << host.log();
}

}  // namespace
