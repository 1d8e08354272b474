// gateway-host's exit status: 0 when every link it ran connected at least
// once, also after a requested stop; 1 with a line naming the link that
// never did. start_client returns 0 whatever ended its loop, so only the
// host can tell the two apart.
#include <gtest/gtest.h>

#include <string>

#include "../cloudlink/cloud_fixture.h"
#include "broker.h"
#include "host_run.h"
#include "http_server.h"
#include "lighttpd.h"

namespace {

using namespace std::chrono_literals;
using host_test::HostRun;
using testing_support::ScopedEnv;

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
  ScopedEnv credential{"CLOUDLINK_HTTP_CREDENTIAL", std::string(kHttpUser) + ":" + kHttpPassword};
  ScopedEnv identity{"CLOUDLINK_PSK_IDENTITY", std::string(cloud_test::kPskIdentity)};
};

// The broker does not know the key: the TLS set-up fails and the run ends
// at once, with start_client's 0.
TEST(GatewayHostExitStatus, ACloudLinkWhoseTlsSetUpFailsEndsWithOneAndNamesIt) {
  Cloud cloud;
  ScopedEnv key("CLOUDLINK_PSK", std::string("0123456789abcdef"));
  HostRun host({"--cloud", cloud.endpoint.url(), "--retry", "0"});
  EXPECT_EQ(host.wait(30000ms), 1) << host.log();
  EXPECT_EQ(host.count("[cloud] start_client returned 0\n"), 1u) << host.log();
  EXPECT_EQ(host.count(kNeverConnected), 1u) << host.log();
  EXPECT_EQ(host.count("gateway-host: the "), 1u) << host.log();
}

TEST(GatewayHostExitStatus, ACloudLinkThatConnectedEndsWithZeroOnAStop) {
  Cloud cloud;
  ScopedEnv key("CLOUDLINK_PSK", std::string(cloud_test::kPsk));
  HostRun host({"--cloud", cloud.endpoint.url(), "--retry", "0"});
  ASSERT_TRUE(host.wait_for("[cloud] subscribed to kt/dev/gw/DK42/req")) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.count("gateway-host: the "), 0u) << host.log();
}

}  // namespace
