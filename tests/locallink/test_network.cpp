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
#include "linked.h"

namespace {

using namespace network_test;

// The host starts the link again whenever a run ends and publishes the
// series with data_publish_local.
std::unique_ptr<HostedLink> local_host(TestNetwork &net, const testing_support::Broker &, const SeriesPlan &plan) {
  session_count = 0;
  const adapter::Link link = adapter::local_linked();
  link.register_handlers({count_session, ignore_message, ignore_subscribe, ignore_log});
  adapter::StartArgs args;
  args.gwid = local_test::kGateway;
  args.host = TestNetwork::kServerAddress;
  return std::make_unique<InProcessHost>(net, plan, session_count, link, std::move(args));
}

const LinkSetup &local_link() {
  static const LinkSetup link{
      "local", 10s, "gw/will", local_test::kWillPayload,
      [] { return local_test::local_broker(TestNetwork::kServerAddress); },
      local_host};
  return link;
}

// The cloud's 120 s partition says nothing more about a link whose broker
// drops it at 15 s than the 90 s one.
LINK_CONDITION_TESTS(Local, local_link, 120s);

}  // namespace
