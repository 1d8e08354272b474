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
#include "link_conditions.h"
#include "linked.h"

namespace {

using namespace network_test;

constexpr const char *kWill = "gateway gone";

// The host starts the link again whenever start_client returns and
// publishes the series with data_publish.
std::unique_ptr<HostedLink> cloud_host(TestNetwork &net, const testing_support::Broker &broker,
                                       const SeriesPlan &plan) {
  session_count = 0;
  const adapter::Link link = adapter::cloud_linked();
  link.register_handlers({count_session, ignore_message, ignore_subscribe, ignore_log});
  adapter::StartArgs args;
  args.gwid = cloud_test::kGateway;
  args.server_info = cloud_test::document(TestNetwork::kServerAddress, broker.port());
  args.will = kWill;
  return std::make_unique<InProcessHost>(net, plan, session_count, link, std::move(args));
}

const LinkSetup &cloud_link() {
  static const LinkSetup link{
      "cloud", 60s, std::string("kt/dev/gw/") + cloud_test::kGateway + "/will", kWill,
      [] { return cloud_test::cloud_broker(TestNetwork::kServerAddress); },
      cloud_host};
  return link;
}

// The local links' 90 s partition sits on the edge of the cloud broker's
// 90 s; the 120 s one is past it.
LINK_CONDITION_TESTS(Cloud, cloud_link, 90s);

}  // namespace
