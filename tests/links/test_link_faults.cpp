// The links that reconnect by themselves (the two local links) through a
// faulty network path: a proxy on port 1883 of the link's broker host
// forwards to a real broker and cuts, black-holes or throttles the way.
// Over plain TCP libmosquitto's loop reconnects by itself, so one run (for
// the UART link, one cycle) outlives the faults: one client identifier, no
// error line, and the host's handlers see every loss and every new session.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "faults.h"
#include "link_rows.h"
#include "tcp_proxy.h"

namespace {

using namespace links_test;
using local_test::count_of;
using testing_support::FaultCase;
using testing_support::kEchoTopic;

LinkHost *current = nullptr;  // the handlers' host
std::atomic<int> sessions{0};  // connect handler calls with success
std::atomic<int> refused{0};   // ... and with a refusing CONNACK
std::atomic<int> lost{0};      // disconnect handler calls for a lost connection
std::atomic<int> orderly{0};   // ... and for the host's own disconnect

// Every session subscribes to the request topic; every message there is
// answered on the echo topic with the same payload.
void on_connect(mosquitto *, void *user, int rc) {
  if (rc != 0) {
    ++refused;
    return;
  }
  ++sessions;
  current->link.subscribe(adapter::request_topic(current->link.kind, user), 0);
}
void on_message(mosquitto *, void *, const mosquitto_message *m) {
  const std::string payload(static_cast<const char *>(m->payload), m->payloadlen);
  current->link.publish(payload.c_str(), kEchoTopic);
}
void on_disconnect(mosquitto *, void *, int rc) { ++(rc == 0 ? orderly : lost); }
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

class LinkFaults : public ::testing::TestWithParam<std::tuple<LinkRow, FaultCase>> {
 protected:
  void SetUp() override {
    sessions = refused = lost = orderly = 0;
    host = std::make_unique<LinkHost>(row());
    current = host.get();
    host->link.register_handlers({on_connect, on_message, on_subscribe, on_log, on_disconnect, nullptr});
    address = testing_support::free_loopback_address(1883);
    host->args.host = address.c_str();
  }
  void TearDown() override {
    host.reset();
    current = nullptr;
  }
  const LinkRow &row() const { return std::get<0>(GetParam()); }

  std::string address;
  std::unique_ptr<LinkHost> host;
  testing_support::RestoreSigchld restore;
};

// Two rounds of the fault, connected again after each through exactly the
// connections it explains; every lost connection (all the proxy's but the
// one in use) reaches a disconnect handler where the library has one. The
// host's disconnect then ends the run with everything released.
TEST_P(LinkFaults, OneRunRecoversAndTheHandlersSeeEveryLoss) {
  const FaultCase &c = std::get<1>(GetParam());
  testing_support::Broker broker({});
  testing_support::TcpProxy proxy(address, 1883, "127.0.0.1", broker.port());
  testing_support::Observer observer("127.0.0.1", broker.observer_port(), kEchoTopic);
  const adapter::Link &link = host->link;
  std::string out, err;
  {
    testing_support::Capture capture;
    host->start();
    run_fault_rounds(proxy, observer, c, [] { return sessions.load(); });
    host->end_after_this_cycle();
    EXPECT_EQ(link.disconnect(), MOSQ_ERR_SUCCESS);
    // Within ten seconds, and the UART link's wait before its next cycle.
    EXPECT_TRUE(poll_until([&] { return host->returned.load(); }, row().cycles ? 15s : 10s));
    out = capture.out();
    err = capture.err();
  }
  EXPECT_EQ(host->result, row().ended_result);
  EXPECT_EQ(sessions, 1 + 2 * c.new_sessions);
  EXPECT_EQ(refused, 0);
  if (link.row().has_disconnect_slot) {
    EXPECT_EQ(lost, proxy.accepted() - 1);
    EXPECT_EQ(orderly, 1);
  }
  // One run or cycle: its progress lines once, the request topic's line and
  // no error (the UART call then refuses the gateway id its test made too
  // long).
  EXPECT_EQ(count_of(out, "id:"), 1u) << out;
  std::string expected_err = local_test::kTopicLine;
  if (row().cycles) expected_err += "start_client_uart: refused: the gateway id is longer than 23 characters.\n";
  EXPECT_EQ(err, expected_err);
  EXPECT_EQ(link.client(), nullptr);
  EXPECT_EQ(topics_of(link), nullptr);
  EXPECT_EQ(link.publish("late", kEchoTopic), -1);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkFaults,
                         ::testing::Combine(::testing::Values(kLinkRows[1], kLinkRows[2]),
                                            ::testing::ValuesIn(testing_support::fault_cases())),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
