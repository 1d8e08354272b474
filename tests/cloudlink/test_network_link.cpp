// start_client between two test hosts, over each condition of the wire:
// the host on the gateway, the cloud broker (TLS-PSK, password file) on the
// server.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "cloudlink.h"
#include "link_conditions.h"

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

constexpr const char *kWill = "gateway gone";

// The host starts the link again whenever start_client returns (one call
// is one connection), and publishes the series from a thread of its own.
class CloudHost : public HostedLink {
 public:
  CloudHost(TestNetwork &net, const testing_support::Broker &broker, const SeriesPlan &plan)
      : document_(cloud_test::document(TestNetwork::kServerAddress, broker.port())) {
    session_count = 0;
    register_collback(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
    runner_ = std::thread([this, &net] {
      net.enter_gateway();
      std::string will = kWill;
      while (!stop_) {
        start_client(document_, will, cloud_test::kGateway);
        ++runs_;
      }
      done_ = true;
    });
    series_ = std::thread([this, plan] {
      if (!testing_support::poll_until([] { return session_count >= 1; }, kConnectBound)) return;
      const auto start = Clock::now();
      for (int i = 0; i < plan.count; ++i) {
        std::this_thread::sleep_until(start + i * plan.every);
        results_.push_back(data_publish(std::to_string(i).c_str(), kSeriesTopic));
      }
    });
  }
  ~CloudHost() override {
    results();
    stop_ = true;
    while (!done_) {
      disconnect_server();
      std::this_thread::sleep_for(50ms);
    }
    runner_.join();
    std::printf("start_client ran %d times\n", runs_.load());
    std::signal(SIGCHLD, SIG_DFL);
  }
  int sessions() const override { return session_count; }
  std::vector<int> results() override {
    if (series_.joinable()) series_.join();
    return results_;
  }

 private:
  std::string document_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<int> runs_{0};
  std::thread runner_, series_;
  std::vector<int> results_;
};

const LinkSetup &cloud_link() {
  static const LinkSetup link{
      "cloud", 60s, std::string("kt/dev/gw/") + cloud_test::kGateway + "/will", kWill,
      [] { return cloud_test::cloud_broker(TestNetwork::kServerAddress); },
      [](TestNetwork &net, const testing_support::Broker &broker,
         const SeriesPlan &plan) -> std::unique_ptr<HostedLink> { return std::make_unique<CloudHost>(net, broker, plan); }};
  return link;
}

class CloudNetwork : public ::testing::TestWithParam<Condition> {};

TEST_P(CloudNetwork, Connects) { expect_connects(GetParam(), cloud_link()); }
TEST_P(CloudNetwork, Qos1FromAHostThreadArrives) { expect_qos1_delivered(GetParam(), cloud_link()); }

// The local links' 90 s partition sits on the edge of the cloud broker's
// 90 s; the 120 s one is past it.
INSTANTIATE_TEST_SUITE_P(Network, CloudNetwork,
                         ::testing::ValuesIn(rows([](const Condition &c) { return c.partition != 90s; })),
                         row_name);

class CloudNetworkWill : public ::testing::TestWithParam<Condition> {};

TEST_P(CloudNetworkWill, PublishedAfterAPartitionLongerThanTheKeepalive) {
  expect_will_after_partition(GetParam(), cloud_link());
}

INSTANTIATE_TEST_SUITE_P(Network, CloudNetworkWill, ::testing::ValuesIn(rows([](const Condition &c) {
                           return c.partition != 90s && outlasts_keepalive(c, cloud_link());
                         })),
                         row_name);

}  // namespace
