// gateway-host across the loss of a broker node: the cloud run is ended when
// the link is not back in time, so that the host fetches the server info
// again and follows it to a live node; the local run the same way; and the
// bridge's QoS 1 messages survive it.
//
// The "cluster" here is one mosquitto reached through two node front ends
// (TCP relays), each behind a stunnel TLS-PSK terminator of its own, as
// the nodes of a clustered broker share their routing: killing a front
// end leaves its terminator up and loses no message that the broker has
// acknowledged.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "backoff.h"
#include "cloud_nodes.h"
#include "host_run.h"

namespace {

using namespace std::chrono_literals;
using host_test::Cloud;
using host_test::HostRun;
using testing_support::Broker;
using testing_support::BrokerOptions;
using testing_support::Observer;
using host_test::local_broker;

bool running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::size_t message_files(const std::string &folder) {
  std::size_t n = 0;
  if (DIR *dir = opendir(folder.c_str())) {
    while (dirent *entry = readdir(dir)) n += std::string(entry->d_name).size() == 24 &&
                                               std::string(entry->d_name).find(".msg") == 20;
    closedir(dir);
  }
  return n;
}

const char *const kCloudSubscribed = "[cloud] subscribed to kt/dev/gw/DK42/req";

TEST(GatewayHostFailover, ACloudRunThatIsNotBackFollowsTheServerInfoToALiveNode) {
  testing_support::RestoreSigchld restore;
  Cloud cloud;
  HostRun host({"--cloud", cloud.url(), "--gwid", "FAILOVER1", "--failover", "2", "--retry", "0.5", "--retry-cap",
                "1"});
  ASSERT_TRUE(host.wait_for(kCloudSubscribed)) << host.log();
  const std::string on_a = "port:" + std::to_string(cloud.terminator_port(0)) + ",";
  const std::string on_b = "port:" + std::to_string(cloud.terminator_port(1)) + ",";
  EXPECT_EQ(host.count(on_a), 1u) << host.log();

  cloud.kill_node(0);
  cloud.point_at(1);
  // libmosquitto alone would reconnect to the live terminator for ever.
  ASSERT_TRUE(host.wait_for("[cloud] not back 2.0 s after the loss: ending the run")) << host.log();
  ASSERT_TRUE(host.wait_for(kCloudSubscribed, 2)) << host.log();
  EXPECT_EQ(host.count(on_b), 1u) << host.log();
  EXPECT_GE(host.count("[cloud] disconnected (The connection was lost.)"), 1u) << host.log();
  EXPECT_TRUE(running(cloud.terminator_pid(0))) << "the terminator of the dead node should still be up";
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// When `needle` has appeared `times` times in the host's log.
std::chrono::steady_clock::time_point when(const HostRun &host, const std::string &needle, std::size_t times) {
  EXPECT_TRUE(testing_support::poll_until([&] { return host.count(needle) >= times; }, 30000ms, 5ms))
      << needle << "\n" << host.log();
  return std::chrono::steady_clock::now();
}
long long ms(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The run ends at the failover deadline, not when libmosquitto's 1 s
// reconnect sleep or the reconnect jitter's pause runs out, and after a
// good run the first start goes within 1.5 s, not after a pause drawn up
// to --retry: it fetches the server info and goes to another node. A --retry
// of 30 s makes a pause plain.
TEST(GatewayHostFailover, AfterAGoodRunTheRunEndsAtTheDeadlineAndTheNextStartGoesWithoutTheBackoff) {
  testing_support::RestoreSigchld restore;
  Cloud cloud;
  HostRun host({"--cloud", cloud.url(), "--gwid", "FAILOVER2", "--failover", "2", "--retry", "30"});
  ASSERT_TRUE(host.wait_for(kCloudSubscribed)) << host.log();
  // A good run: connected longer than the backoff's stable connection.
  std::this_thread::sleep_for(host::kStableConnection + 500ms);
  const auto killed = std::chrono::steady_clock::now();
  cloud.kill_node(0);
  cloud.point_at(1);
  const auto deadline = when(host, "[cloud] not back 2.0 s after the loss: ending the run", 1);
  const auto ended = when(host, "[cloud] start_client returned 0", 1);
  const auto back = when(host, kCloudSubscribed, 2);
  std::printf("the deadline %lld ms after the kill, the run ended %lld ms later, back %lld ms after the kill\n",
              ms(deadline - killed), ms(ended - deadline), ms(back - killed));
  EXPECT_LT(ms(ended - deadline), 300) << host.log();
  EXPECT_LT(ms(back - killed), 4500) << host.log();
  // The pause after a good run is drawn up to 1.5 s, not up to --retry.
  const double pause = host.seconds_after("[cloud] starting again in ");
  EXPECT_GE(pause, 0.0) << host.log();
  EXPECT_LE(pause, 1.5) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// A broker that refuses TCP: libmosquitto's reconnect attempts call no
// handler, and the run still ends at the deadline rather than at the end
// of the sleep in progress. Three losses, so that a deadline that falls
// at the end of a sleep by chance does not hide a late end.
TEST(GatewayHostFailover, ARunWhoseBrokerRefusesTcpEndsAtTheDeadline) {
  auto local = local_broker();
  HostRun host({"--local", local->address(), "--local-failover", "1.5", "--retry", "0.1", "--retry-cap", "0.1"});
  for (std::size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc", round)) << host.log();
    local->stop();
    const auto deadline = when(host, "[local] not back 1.5 s after the loss: ending the run", round);
    const auto ended = when(host, "[local] start_client_local returned 0", round);
    std::printf("the run ended %lld ms after the deadline\n", ms(ended - deadline));
    EXPECT_LT(ms(ended - deadline), 300) << host.log();
    local->start();
  }
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(GatewayHostFailover, ALocalRunThatIsNotBackIsEndedAndStartedAgain) {
  auto local = local_broker();
  HostRun host({"--local", local->address(), "--local-failover", "1", "--retry", "0.2", "--retry-cap", "0.5"});
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.log();
  local->stop();
  ASSERT_TRUE(host.wait_for("[local] not back 1.0 s after the loss: ending the run")) << host.log();
  ASSERT_TRUE(host.wait_for("[local] start_client_local returned 0")) << host.log();
  ASSERT_TRUE(host.wait_for("[local] starting again in")) << host.log();
  local->start();
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc", 2)) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// QoS 1 allows a message to arrive twice: the messages in flight when a run
// ends are sent again in the next one. Every message must arrive at least
// once; the duplicates are counted and shown, not refused.
TEST(GatewayHostStoreAndForward, AFailoverDuringASteadyQoS1StreamDeliversEveryMessage) {
  testing_support::RestoreSigchld restore;
  Cloud cloud;
  auto local = local_broker();
  Observer watch("127.0.0.1", cloud.broker().observer_port(), "kt/dev/gw/STREAM1/data");
  HostRun host({"--local", local->address(), "--cloud", cloud.url(), "--gwid", "STREAM1", "--failover", "2",
                "--retry", "0.5", "--retry-cap", "1"});
  ASSERT_TRUE(host.wait_for(kCloudSubscribed)) << host.log();
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.log();
  Observer device(local->address(), 1883, "device/unused");

  constexpr int kMessages = 400;
  host_test::Stream stream = host_test::stream_through(device, watch, kMessages, 150, [&] {
    cloud.kill_node(0);
    cloud.point_at(1);
  });
  host_test::expect_every_reading(stream, kMessages, host.log());
  EXPECT_GE(host.count("[cloud] subscribed to"), 2u) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.count("[bridge] cloud messages: 400 accepted, 400 delivered, "), 1u) << host.log();
  EXPECT_EQ(host.count(" 0 dropped\n"), 1u) << host.log();
  EXPECT_EQ(host.count("[bridge] dropped"), 0u) << host.log();
}

TEST(GatewayHostStoreAndForward, AFullQueueDropsTheOldestWithALineAndTheFolderKeepsTheRestAcrossARestart) {
  testing_support::RestoreSigchld restore;
  Cloud cloud;
  auto local = local_broker();
  testing_support::TempDir dir;
  const std::string queue = dir.file("queue");
  cloud.point_nowhere();
  const std::vector<std::string> arguments{"--local",   local->address(), "--cloud",      cloud.url(),
                                           "--gwid",    "QUEUE1",         "--queue-size", "3",
                                           "--queue-dir", queue,          "--retry",      "0.5",
                                           "--retry-cap", "1"};
  {
    HostRun host(arguments);
    ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.log();
    Observer device(local->address(), 1883, "device/unused");
    for (int i = 1; i <= 5; ++i) device.publish("gw/tesmorcc", "kept " + std::to_string(i), 1);
    ASSERT_TRUE(host.wait_for("[bridge] dropped a message for the cloud: the queue is full, the oldest goes", 2))
        << host.log();
    ASSERT_TRUE(host.wait_for("[bridge] local -> cloud data topic: queued, cloud link down", 5)) << host.log();
    host.stop();
    EXPECT_EQ(host.count("[bridge] dropped a message for the cloud"), 2u) << host.log();
    EXPECT_EQ(host.count("[bridge] 3 messages not yet delivered are kept in " + queue), 1u) << host.log();
    EXPECT_EQ(host.count("[bridge] cloud messages: 5 accepted, 0 delivered, 0 sent again, 2 dropped"), 1u)
        << host.log();
  }
  EXPECT_EQ(message_files(queue), 3u);

  Observer watch("127.0.0.1", cloud.broker().observer_port(), "kt/dev/gw/QUEUE1/data");
  cloud.point_at(0);
  HostRun host(arguments);
  ASSERT_TRUE(host.wait_for("[bridge] 3 messages from " + queue + " wait for the cloud")) << host.log();
  std::vector<std::string> got;
  while (got.size() < 3) {
    auto message = watch.next(30000ms);
    if (!message) break;
    got.push_back(message->payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"kept 3", "kept 4", "kept 5"})) << host.log();
  ASSERT_TRUE(testing_support::poll_until([&] { return message_files(queue) == 0; }, 10000ms));
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.count("[bridge] cloud messages: 3 accepted, 3 delivered, 0 sent again, 0 dropped"), 1u)
      << host.log();
}

}  // namespace
