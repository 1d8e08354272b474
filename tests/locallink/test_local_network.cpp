// start_client_local between two test hosts, over each condition of the
// wire: the host on the gateway, the local broker on port 1883 of the
// server.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <csignal>
#include <vector>

#include <gtest/gtest.h>

#include "local_host.h"
#include "link_conditions.h"
#include "locallink.h"

namespace {

using namespace network_test;

std::atomic<int> session_count{0};

// Every session publishes at QoS 1: the start zeroes the record, so the
// connect handler sets it.
void on_connect(mosquitto *, void *user, int rc) {
  if (rc != 0) return;
  static_cast<userdata *>(user)->topic_qos = 1;
  ++session_count;
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

// The host starts the link again whenever a run ends, and publishes the
// series from a thread of its own.
class LocalHost : public HostedLink {
 public:
  LocalHost(TestNetwork &net, const SeriesPlan &plan) {
    session_count = 0;
    register_collback_local(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
    runner_ = std::thread([this, &net] {
      net.enter_gateway();
      while (!stop_) {
        std::string digest;
        start_client_local(0, local_test::kGateway, TestNetwork::kServerAddress, 0, 0, digest);
      }
      done_ = true;
    });
    series_ = std::thread([this, plan] {
      if (!testing_support::poll_until([] { return session_count >= 1; }, kConnectBound)) return;
      const auto start = Clock::now();
      for (int i = 0; i < plan.count; ++i) {
        std::this_thread::sleep_until(start + i * plan.every);
        results_.push_back(data_publish_local(std::to_string(i).c_str(), kSeriesTopic));
      }
    });
  }
  ~LocalHost() override {
    results();
    stop_ = true;
    while (!done_) {
      disconnect_local();
      std::this_thread::sleep_for(50ms);
    }
    runner_.join();
    std::signal(SIGCHLD, SIG_DFL);
  }
  int sessions() const override { return session_count; }
  std::vector<int> results() override {
    if (series_.joinable()) series_.join();
    return results_;
  }

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::thread runner_, series_;
  std::vector<int> results_;
};

const LinkSetup &local_link() {
  static const LinkSetup link{
      "local", 10s, "gw/will", local_test::kWillPayload,
      [] { return local_test::local_broker(TestNetwork::kServerAddress); },
      [](TestNetwork &net, const testing_support::Broker &, const SeriesPlan &plan) -> std::unique_ptr<HostedLink> {
        return std::make_unique<LocalHost>(net, plan);
      }};
  return link;
}

class LocalNetwork : public ::testing::TestWithParam<Condition> {};

TEST_P(LocalNetwork, Connects) { expect_connects(GetParam(), local_link()); }
TEST_P(LocalNetwork, Qos1FromAHostThreadArrives) { expect_qos1_delivered(GetParam(), local_link()); }

// The cloud's 120 s partition says nothing more about a link whose broker
// drops it at 15 s than the 90 s one.
INSTANTIATE_TEST_SUITE_P(Network, LocalNetwork,
                         ::testing::ValuesIn(rows([](const Condition &c) { return c.partition != 120s; })),
                         row_name);

class LocalNetworkWill : public ::testing::TestWithParam<Condition> {};

TEST_P(LocalNetworkWill, PublishedAfterAPartitionLongerThanTheKeepalive) {
  expect_will_after_partition(GetParam(), local_link());
}

INSTANTIATE_TEST_SUITE_P(Network, LocalNetworkWill, ::testing::ValuesIn(rows([](const Condition &c) {
                           return c.partition != 120s && outlasts_keepalive(c, local_link());
                         })),
                         row_name);

}  // namespace
