// gateway-host's watch on the cloud's acknowledgements (--ack-failover,
// default 10 s) over the slow rows of the test network: the 300 ms round
// trip and the 64 kbit/s wire. A steady QoS 1 stream at 10 readings a
// second, and then one at the highest rate the row's wire carries, keep
// their one connection: no silent node is reported, and every reading
// arrives. The host, its local broker and the server-info endpoint are on
// the gateway; the cloud broker and its terminator on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud_nodes.h"
#include "host_run.h"
#include "network_case.h"

namespace {

using namespace network_test;
using host_test::HostRun;
using testing_support::Observer;

struct Row {
  const char *condition;
  int top_rate;  // readings a second that the wire carries, about
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.condition; }

class GatewayHostSlowLink : public ::testing::TestWithParam<Row> {};

// Publishes `rate` readings a second for `length`, numbered from `first`;
// returns the next number.
int stream(Observer &device, int first, int rate, std::chrono::seconds length) {
  const auto start = Clock::now();
  const int count = rate * static_cast<int>(length.count());
  for (int i = 0; i < count; ++i) {
    device.publish("gw/tesmorcc", "reading " + std::to_string(first + i), 1);
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * (i + 1) / rate));
  }
  return first + count;
}

TEST_P(GatewayHostSlowLink, AQoS1StreamKeepsItsConnection) {
  testing_support::RestoreSigchld restore;
  const Condition &c = testing_support::condition(GetParam().condition);
  auto net = network(c);
  auto broker = net->on_server([] {
    testing_support::BrokerOptions options;
    options.users = {{cloud_test::kUser, cloud_test::kPassword}};
    return std::make_unique<testing_support::Broker>(options);
  });
  auto info = net->on_gateway([] { return std::make_unique<host_test::ServerInfo>(); });
  auto terminator = net->on_server([&] { return info->terminator(broker->port(), TestNetwork::kServerAddress); });
  info->point_at(terminator->port(), TestNetwork::kServerAddress);
  auto watch = net->on_server(
      [&] { return std::make_unique<Observer>("127.0.0.1", broker->observer_port(), "kt/dev/gw/SLOW1/data"); });
  auto local = net->on_gateway([] { return host_test::local_broker(); });
  auto host = net->on_gateway([&] {
    return std::make_unique<HostRun>(std::vector<std::string>{"--local", local->address(), "--cloud", info->url(),
                                                              "--gwid", "SLOW1"});
  });
  ASSERT_TRUE(host->wait_for("[cloud] subscribed to kt/dev/gw/DK42/req", 1, 60000ms)) << host->log();
  ASSERT_TRUE(host->wait_for("[local] subscribed to gw/tesmorcc")) << host->log();
  auto device = net->on_gateway([&] { return std::make_unique<Observer>(local->address(), 1883, "device/unused"); });

  const auto start = Clock::now();
  int next = stream(*device, 1, 10, 60s);
  const auto top = Clock::now();
  next = stream(*device, next, GetParam().top_rate, 30s);
  const int readings = next - 1;
  host_test::Stream seen;
  auto last = top;
  while (seen.seen.size() < static_cast<std::size_t>(readings)) {
    auto message = watch->next(30000ms);
    if (!message) break;
    last = Clock::now();
    ++seen.received;
    seen.seen.insert(message->payload);
  }
  const double top_seen = static_cast<double>(seen.seen.size()) - 10.0 * seconds(top - start);
  std::printf("[%s] 60 s at 10 readings/s, then 30 s at %d/s: %zu of %d arrived, the last %.1f s after the %d/s "
              "began (%.1f/s carried)\n",
              c.name, GetParam().top_rate, seen.seen.size(), readings, seconds(last - top), GetParam().top_rate,
              top_seen / seconds(last - top));
  host_test::expect_every_reading(seen, readings, host->log());
  EXPECT_EQ(host->count("[bridge] no acknowledgement from the cloud"), 0u) << host->log();
  EXPECT_EQ(host->count("[cloud] subscribed to"), 1u) << host->log();
  EXPECT_EQ(host->count("[cloud] disconnected"), 0u) << host->log();
  EXPECT_EQ(host->stop(), 0) << host->log();
  EXPECT_EQ(host->count("[bridge] dropped"), 0u) << host->log();
}

// The rows of this build (none in the slow one).
std::vector<Row> slow_link_rows() {
  // About 80 % of what each wire carried in a run at 100 readings a second
  // (docs/gateway-host.md): 16 messages in flight over the 300 ms round
  // trip, and the 64 kbit/s themselves.
  const Row all[] = {{"Delay300", 40}, {"Band64k", 50}};
  std::vector<Row> chosen;
  for (const Row &row : all)
    if (in_this_build(testing_support::condition(row.condition))) chosen.push_back(row);
  return chosen;
}

INSTANTIATE_TEST_SUITE_P(Rows, GatewayHostSlowLink, ::testing::ValuesIn(slow_link_rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.condition); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GatewayHostSlowLink);

}  // namespace
