// gateway-host against a 3-node RabbitMQ cluster with an stunnel TLS-PSK
// terminator in front of each node: a node is killed under a steady QoS 1
// stream while its terminator stays up. The host ends the run that keeps
// reconnecting to the dead node's terminator, fetches the server info
// again, follows it to a live node, and every reading arrives at a watcher
// on another node (duplicates allowed, as QoS 1 allows).
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "cloud_nodes.h"
#include "host_run.h"
#include "rabbitmq.h"

namespace {

using host_test::HostRun;
using namespace std::chrono_literals;

// Three nodes, because the MQTT plugin keeps its client ids in a Raft
// cluster that needs a majority once one node is gone.
class Cluster {
 public:
  Cluster() {
    const std::string run = host_test::random_text(6);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) names.push_back("gwhost-" + run + "-" + std::to_string(i) + "@localhost");
    const std::string cookie = host_test::random_text(32);
    std::vector<testing_support::RabbitOptions> options(3);
    for (int i = 0; i < 3; ++i) {
      testing_support::RabbitOptions &o = options[static_cast<std::size_t>(i)];
      o.epmd_port = epmd_.port();
      o.node_name = names[static_cast<std::size_t>(i)];
      o.cookie = cookie;
      o.mqtt_port = testing_support::free_port();
      o.user = cloud_test::kUser;
      o.password = cloud_test::kPassword;
      o.cluster_nodes = names;
    }
    // The first node forms the cluster, the other two join it together.
    nodes_[0] = std::make_unique<testing_support::RabbitNode>(options[0]);
    std::thread second([&] { nodes_[1] = std::make_unique<testing_support::RabbitNode>(options[1]); });
    nodes_[2] = std::make_unique<testing_support::RabbitNode>(options[2]);
    second.join();
  }
  testing_support::RabbitNode &node(int i) { return *nodes_[i]; }

 private:
  testing_support::Epmd epmd_;
  std::unique_ptr<testing_support::RabbitNode> nodes_[3];
};

TEST(GatewayHostClusterFailover, ANodeKilledBehindItsTerminatorUnderAQoS1StreamLosesNoReading) {
  testing_support::RestoreSigchld restore;
  Cluster cluster;
  host_test::ServerInfo info;
  std::unique_ptr<testing_support::Stunnel> terminators[3];
  for (int i = 0; i < 3; ++i) terminators[i] = info.terminator(cluster.node(i).mqtt_port());
  info.point_at(terminators[0]->port());
  auto local = host_test::local_broker();
  // Anonymous connections get the nodes' user; the watcher sits on node 2.
  testing_support::Observer watch("127.0.0.1", cluster.node(2).mqtt_port(), "kt/dev/gw/CLUSTER1/data");

  HostRun host({"--local", local->address(), "--cloud", info.url(), "--gwid", "CLUSTER1", "--failover", "2",
                "--retry", "0.5", "--retry-cap", "1"});
  ASSERT_TRUE(host.wait_for("[cloud] subscribed to kt/dev/gw/DK42/req", 1, 60000ms)) << host.log();
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.log();
  testing_support::Observer device(local->address(), 1883, "device/unused");

  constexpr int kMessages = 300;
  host_test::Stream stream = host_test::stream_through(device, watch, kMessages, 100, [&] {
    cluster.node(0).kill();
    info.point_at(terminators[1]->port());
  });
  host_test::expect_every_reading(stream, kMessages, host.log());
  EXPECT_EQ(host.count("[cloud] not back 2.0 s after the loss: ending the run"), 1u) << host.log();
  EXPECT_EQ(host.count("port:" + std::to_string(terminators[1]->port()) + ","), 1u) << host.log();
  EXPECT_TRUE(::kill(terminators[0]->pid(), 0) == 0) << "the dead node's terminator should still be up";
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.count("[bridge] cloud messages: 300 accepted, 300 delivered, "), 1u) << host.log();
  EXPECT_EQ(host.count("[bridge] dropped"), 0u) << host.log();
}

}  // namespace
