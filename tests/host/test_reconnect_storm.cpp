// A fleet of gateway-host processes on their defaults against a cloud broker
// that restarts: their reconnects are spread, counted where the broker
// accepts them (a TCP relay in front of it records each accept), both when
// the broker refuses TCP while it is down and when a terminator in front of
// it stays up and hangs up on each connection meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cloud_nodes.h"
#include "host_run.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using host_test::HostRun;

// The most of `times` that fall within any `window` (a window may start
// anywhere, not only on a grid).
std::size_t busiest(std::vector<Clock::time_point> times, Clock::duration window) {
  std::sort(times.begin(), times.end());
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= window) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

TEST(GatewayHostReconnectStorm, TheBusiestWindowCountsTheAcceptsWithinAnyHundredMilliseconds) {
  const Clock::time_point t{};
  const std::vector<Clock::time_point> times{t + 1000ms, t + 50ms, t + 1099ms, t + 120ms, t + 1050ms, t + 2000ms};
  EXPECT_EQ(busiest(times, 100ms), 3u);
  EXPECT_EQ(busiest({t, t + 100ms, t + 200ms}, 100ms), 1u);
  EXPECT_EQ(busiest({}, 100ms), 0u);
}

// Gateways, and the most of their reconnects that may fall within 100 ms.
// Each draws its first attempt evenly over the 3 s after libmosquitto's
// 1 s: 3.3 per 100 ms on average; the busiest 100 ms anywhere in the 3 s
// exceeds 14 once in about 4,000 restarts (simulated), while the same fleet
// within 1 s (libmosquitto's lockstep with a 1 s jitter) stays at or below
// 14 only once in about 40. On 1,000 gateways the same draw puts 5 % of
// the fleet in the busiest 100 ms, 6 % at the 99th percentile.
constexpr std::size_t kGateways = 100;
constexpr std::size_t kBound = 14;

struct StormRow {
  const char *name;
  // The relay in front of the broker stays up while the broker is down, as
  // a TLS terminator in front of a cluster node does.
  bool terminator_stays;
};
void PrintTo(const StormRow &row, std::ostream *os) { *os << row.name; }

class StormTest : public ::testing::TestWithParam<StormRow> {};

// The gateways, all asked to stop at once however the test ends.
struct Fleet {
  std::vector<std::unique_ptr<HostRun>> hosts;
  ~Fleet() {
    // Only those still running: one already reaped has no pid to signal.
    for (const auto &host : hosts)
      if (host->running()) host->send(SIGTERM);
  }
};

TEST_P(StormTest, AfterABrokerRestartTheFleetsReconnectsAreSpreadOverSeconds) {
  testing_support::RestoreSigchld restore;
  host_test::ServerInfo info;
  testing_support::BrokerOptions options;
  options.users = {{cloud_test::kUser, cloud_test::kPassword}};
  options.psk_keys = info.broker_keys();
  testing_support::Broker broker(options);
  auto relay = std::make_unique<testing_support::TcpProxy>("127.0.0.1", 0, "127.0.0.1", broker.port());
  const int port = relay->port();
  info.point_at(port);

  Fleet gateways;
  std::vector<std::unique_ptr<HostRun>> &fleet = gateways.hosts;
  for (std::size_t i = 0; i < kGateways; ++i) {
    char gwid[24];
    std::snprintf(gwid, sizeof gwid, "STORM%03zu", i);
    fleet.push_back(std::make_unique<HostRun>(std::vector<std::string>{"--cloud", info.url(), "--gwid", gwid}));
  }
  auto all_subscribed = [&](std::size_t times) {
    for (const auto &host : fleet)
      if (host->count("[cloud] subscribed to") < times) return false;
    return true;
  };
  ASSERT_TRUE(testing_support::poll_until([&] { return all_subscribed(1); }, 60000ms, 100ms))
      << fleet.front()->log();

  const Clock::time_point lost = Clock::now();
  if (GetParam().terminator_stays) {
    broker.stop();
    broker.start();
  } else {
    relay.reset();  // every connection and the listener go with it
    broker.stop();
    broker.start();
    relay = std::make_unique<testing_support::TcpProxy>("127.0.0.1", port, "127.0.0.1", broker.port());
  }
  const Clock::time_point up = Clock::now();
  ASSERT_TRUE(testing_support::poll_until([&] { return all_subscribed(2); }, 30000ms, 50ms))
      << fleet.front()->log();
  const Clock::time_point back = Clock::now();

  std::vector<Clock::time_point> attempts;
  for (const Clock::time_point &when : relay->accept_times())
    if (when >= lost) attempts.push_back(when);
  const std::size_t most = busiest(attempts, 100ms);
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("broker down %lld ms; %zu attempts at the broker, the first %lld ms after the loss; busiest 100 ms: "
              "%zu of %zu gateways; all back %lld ms after the broker was up\n",
              static_cast<long long>(ms(up - lost)), attempts.size(),
              static_cast<long long>(attempts.empty() ? -1 : ms(*std::min_element(attempts.begin(), attempts.end()) - lost)),
              most, kGateways, static_cast<long long>(ms(back - up)));
  EXPECT_GE(attempts.size(), kGateways);
  EXPECT_LE(most, kBound);
  // Nothing comes back before libmosquitto's own first pause would have
  // ended, and the broker is not asked again and again.
  EXPECT_GE(ms(*std::min_element(attempts.begin(), attempts.end()) - lost), 900);
  EXPECT_EQ(fleet.front()->count("[cloud] reconnecting in "), 1u) << fleet.front()->log();

  for (const auto &host : fleet) host->send(SIGTERM);
  for (auto &host : fleet) EXPECT_EQ(host->wait(20000ms), 0) << host->log();
  fleet.clear();
}

INSTANTIATE_TEST_SUITE_P(GatewayHost, StormTest,
                         ::testing::Values(StormRow{"RefusingTcp", false}, StormRow{"BehindALiveTerminator", true}),
                         [](const ::testing::TestParamInfo<StormRow> &row) { return std::string(row.param.name); });

}  // namespace
