// gateway-host's exit status and its signals. A requested stop (SIGINT,
// SIGTERM) ends with 0; links that end by themselves end with 1 when one of
// them never connected. Either way a line names each link that never did:
// start_client returns 0 whatever ended its loop, so only the host can tell.
// SIGHUP, SIGUSR1 and SIGUSR2 leave it running with its links connected:
// had they killed it, both brokers would publish its will.
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "broker.h"
#include "cloud_nodes.h"
#include "host_run.h"
#include "http_server.h"
#include "lighttpd.h"
#include "settings_env.h"

namespace {

using namespace std::chrono_literals;
using host_test::HostRun;
using testing_support::Observer;
using testing_support::ScopedSetting;

constexpr const char *kHttpUser = "gateway";
constexpr const char *kHttpPassword = "exit-status-7";
constexpr const char *kNeverConnected = "gateway-host: the cloud link ended without ever connecting\n";

// A cloud broker with TLS-PSK and the server-info endpoint that names it.
struct Cloud {
  Cloud() : broker(cloud_test::cloud_broker()), endpoint(kHttpUser, kHttpPassword) {
    endpoint.set_answer(cloud_test::document("127.0.0.1", broker->port()));
  }
  std::unique_ptr<testing_support::Broker> broker;
  testing_support::Lighttpd endpoint;
  testing_support::CleanSettings clean_settings_;
  ScopedSetting credential{cloudlink::kHttpCredential, std::string(kHttpUser) + ":" + kHttpPassword};
  ScopedSetting identity{cloudlink::kPskIdentity, std::string(cloud_test::kPskIdentity)};
};

// The broker does not know the key: the TLS set-up fails and the run ends
// at once, with start_client's 0.
TEST(GatewayHostExitStatus, ACloudLinkWhoseTlsSetUpFailsEndsWithOneAndNamesIt) {
  Cloud cloud;
  ScopedSetting key(cloudlink::kPsk, std::string("0123456789abcdef"));
  HostRun host({"--cloud", cloud.endpoint.url(), "--retry", "0"});
  EXPECT_EQ(host.wait(30000ms), 1) << host.log();
  EXPECT_EQ(host.count("[cloud] start_client returned 0\n"), 1u) << host.log();
  EXPECT_EQ(host.count(kNeverConnected), 1u) << host.log();
  EXPECT_EQ(host.count("gateway-host: the "), 1u) << host.log();
}

TEST(GatewayHostExitStatus, ACloudLinkThatConnectedEndsWithZeroOnAStop) {
  Cloud cloud;
  ScopedSetting key(cloudlink::kPsk, std::string(cloud_test::kPsk));
  HostRun host({"--cloud", cloud.endpoint.url(), "--retry", "0"});
  ASSERT_TRUE(host.wait_for("[cloud] subscribed to kt/dev/gw/DK42/req")) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.count("gateway-host: the "), 0u) << host.log();
}

// A stop requested while a link has never connected: the link is named,
// and the stop is still a success.
struct NeverConnectedCase {
  const char *name;
  const char *link;  // the link that never connects
  const char *tried;  // printed once its first attempt has failed
};

const NeverConnectedCase kNeverConnectedCases[] = {
    // The broker does not know the key: every run ends at once.
    {"Cloud", "cloud", "[cloud] starting again in"},
    {"Local", "local", "Error: Connection refused"},
    // The UART link keeps reconnecting on its thread and never returns.
    {"Uart", "uart", "Error: Connection refused"},
};

void PrintTo(const NeverConnectedCase &c, std::ostream *out) { *out << c.name; }

class GatewayHostRequestedStop : public testing::TestWithParam<NeverConnectedCase> {};

TEST_P(GatewayHostRequestedStop, EndsWithZeroAndNamesTheLinkThatNeverConnected) {
  const NeverConnectedCase &c = GetParam();
  std::optional<Cloud> cloud;
  ScopedSetting key(cloudlink::kPsk, std::string("0123456789abcdef"));
  std::vector<std::string> arguments{"--retry", "60"};
  if (std::string(c.link) == "cloud") {
    cloud.emplace();
    arguments.insert(arguments.end(), {"--cloud", cloud->endpoint.url()});
  } else {
    arguments.insert(arguments.end(), {std::string("--") + c.link, testing_support::free_loopback_address(1883)});
  }
  HostRun host(arguments);
  ASSERT_TRUE(host.wait_for(c.tried)) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.count(std::string("gateway-host: the ") + c.link + " link ended without ever connecting\n"), 1u)
      << host.log();
  EXPECT_EQ(host.count("gateway-host: the "), 1u) << host.log();
}

INSTANTIATE_TEST_SUITE_P(Links, GatewayHostRequestedStop, testing::ValuesIn(kNeverConnectedCases),
                         [](const testing::TestParamInfo<NeverConnectedCase> &info) { return info.param.name; });

// A signal that must leave the host running, and the line it answers with.
struct SignalCase {
  const char *name;
  int number;
  const char *answer;  // null: none
};

const SignalCase kSignalCases[] = {
    {"Hup", SIGHUP,
     "gateway-host: reload requested (SIGHUP): no configuration file is read, so nothing changes; the links carry "
     "on\n"},
    {"Usr1", SIGUSR1,
     "gateway-host: status: cloud up (connects: 1), local up (connects: 1); cloud messages: 0 accepted, "
     "0 delivered, 0 sent again, 0 dropped, 0 waiting, 0 in flight\n"},
    {"Usr2", SIGUSR2, nullptr},
};

void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.name; }

// Waits for the next message of `observer` and returns its payload ("" when
// none came).
std::string next_payload(Observer &observer) {
  auto message = observer.next();
  return message ? message->payload : std::string();
}

class GatewayHostSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(GatewayHostSignals, LeaveTheHostRunningWithItsLinksConnected) {
  const SignalCase &c = GetParam();
  Cloud cloud;
  ScopedSetting key(cloudlink::kPsk, std::string(cloud_test::kPsk));
  auto local = host_test::local_broker();
  const std::string gateway_topic = std::string("kt/dev/gw/") + cloud_test::kGateway;
  Observer cloud_data("127.0.0.1", cloud.broker->observer_port(), gateway_topic + "/data");
  Observer cloud_will("127.0.0.1", cloud.broker->observer_port(), gateway_topic + "/will");
  Observer local_will(local->address(), local->port(), "gw/will");
  Observer device(local->address(), local->port(), "gw/cloud/req");
  HostRun host({"--local", local->address(), "--cloud", cloud.endpoint.url(), "--gwid", cloud_test::kGateway,
                "--retry", "0"});
  ASSERT_TRUE(host.wait_for("[cloud] subscribed to kt/dev/gw/DK42/req")) << host.log();
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.log();

  host.send(c.number);
  if (c.answer) {
    EXPECT_TRUE(host.wait_for(c.answer)) << host.log();
    EXPECT_EQ(host.count(c.answer), 1u) << host.log();
  }
  // A message that crosses the bridge after the signal: the host took it
  // and both links are still up.
  device.publish("gw/tesmorcc", std::string("after ") + c.name, 1);
  EXPECT_EQ(next_payload(cloud_data), std::string("after ") + c.name) << host.log();
  EXPECT_TRUE(host.running()) << host.log();
  EXPECT_EQ(host.count("] connected; subscribing"), 2u) << host.log();
  EXPECT_EQ(host.count("] disconnected"), 0u) << host.log();

  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.count("[bridge] cloud messages: 1 accepted, 1 delivered, 0 sent again, 0 dropped\n"), 1u)
      << host.log();
  EXPECT_EQ(host.count("gateway-host: the "), 0u) << host.log();
  // A marker behind any will: once it has arrived, a will would have too.
  for (Observer *will : {&cloud_will, &local_will}) {
    will->publish(will == &cloud_will ? gateway_topic + "/will" : "gw/will", "marker", 1);
    EXPECT_EQ(next_payload(*will), "marker") << "a will was published";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, GatewayHostSignals, testing::ValuesIn(kSignalCases),
                         [](const testing::TestParamInfo<SignalCase> &info) { return info.param.name; });

}  // namespace
