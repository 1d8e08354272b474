// start_client_uart in host child processes (it never returns while cycles
// succeed) against a real broker on port 1883 of a loopback address of the
// test's own, watched by an independent client.
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "local_host.h"
#include "process.h"
#include "uart_host.h"

namespace {

using namespace local_test;
using namespace uart_test;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::Observer;
using testing_support::poll_until;
using testing_support::run_child;
using Clock = std::chrono::steady_clock;

std::unique_ptr<UartLink> uart;
std::atomic<int> connects{0};

void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}
void report_connect(mosquitto *, void *, int rc) { std::printf("connected %d %d\n", ++connects, rc); }

// The library is loaded before any thread of the test exists, so that the
// host children forked later inherit it.
class UartConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!uart) uart = std::make_unique<UartLink>(uart_link(open_library(kUartlinkPath)));
    address = testing_support::free_loopback_address(1883);
  }
  std::string address;
  testing_support::RestoreSigchld restore;
};

// The first cycle's handler spoils the record and the topics and
// disconnects; the next cycle restores them with a fresh client.
void spoil_then_disconnect(mosquitto *, void *user, int) {
  auto *u = static_cast<userdata_short *>(user);
  int n = ++connects;
  std::printf("cycle %d: topic=%s will=%s qos=%d quiet=%d mode=%d flags=%d%d gwid=%s count=%d\n", n, u->topics[0],
              u->res_topic, u->topic_qos, u->quiet, u->mode, u->flag_a, u->flag_b, u->gwid, u->topic_count);
  if (n == 1) {
    u->topic_qos = 1;
    u->quiet = 1;
    std::strcpy(u->topics[0], "spoiled");
    std::strcpy(u->res_topic, "spoiled");
    uart->publish("first", "up/uart/data");
    uart->disconnect();
  } else {
    uart->publish("", "up/uart/data");
  }
}

TEST_F(UartConnection, ReconnectsWithAFreshClientFiveSecondsAfterADisconnect) {
  auto broker = local_broker(address);
  Observer observer("127.0.0.1", broker->observer_port(), "up/#");
  Child child([&] {
    uart->register5(spoil_then_disconnect, on_message, on_subscribe, on_log, nullptr);
    // A host thread that calls the operations during the wait.
    std::thread([] {
      while (connects == 0 || uart->client()) std::this_thread::sleep_for(1ms);
      std::printf("wait: %d %d %d %d\n", uart->publish("w", "up/uart/data"), uart->subscribe("up/x", 0),
                  uart->unsubscribe("up/x"), uart->disconnect());
    }).detach();
    return uart->start_uart(kGateway, address.c_str());
  });
  ASSERT_TRUE(child.wait_out("cycle 1:"));
  const auto first = Clock::now();
  ASSERT_TRUE(child.wait_out("cycle 2:", 15s));
  const auto gap = Clock::now() - first;
  EXPECT_GE(gap, 4500ms);
  EXPECT_LE(gap, 8000ms);

  auto published = observer.next();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->topic, "up/uart/data");
  EXPECT_EQ(published->payload, "first");
  auto empty = observer.next();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");

  // The second client's will, on the topic the cycle wrote again.
  child.kill(SIGKILL);
  expect_will(observer, "up/uart/will");

  const pid_t pid = child.pid();
  child.wait();
  const std::string restored = "topic=gw/tesmorcc will=up/uart/will qos=0 quiet=0 mode=1 flags=01 gwid=GW0001 count=1\n";
  EXPECT_EQ(child.out(), progress_lines("up/uart/will", pid) + "cycle 1: " + restored +
                             "data_publish_local res=0\n"
                             "wait: -1 " +
                             std::to_string(MOSQ_ERR_INVAL) + " " + std::to_string(MOSQ_ERR_INVAL) + " " +
                             std::to_string(MOSQ_ERR_INVAL) + "\n" + progress_lines("up/uart/will", pid) +
                             "cycle 2: " + restored + "data_publish_local res=0\n");
  EXPECT_EQ(child.err(), std::string(kTopicLine) + kTopicLine);
}

// Read again by every cycle: the handler makes the caller's gateway id too
// long, and the next cycle ends the call.
char changing_gwid[32] = "GW0001";

TEST_F(UartConnection, RetriesEveryFiveSecondsUntilABrokerListens) {
  Child child([&] {
    uart->register5(
        [](mosquitto *, void *, int rc) {
          std::printf("connected %d\n", rc);
          std::strcpy(changing_gwid, "ABCDEFGHIJKLMNOPQRSTUVWX");
          uart->disconnect();
        },
        on_message, on_subscribe, on_log, nullptr);
    return uart->start_uart(changing_gwid, address.c_str());
  });
  const std::string refused = std::string(kTopicLine) + "Error: Connection refused\n";
  ASSERT_TRUE(child.wait_err(refused));
  const auto first = Clock::now();
  ASSERT_TRUE(poll_until([&] { return count_of(child.err(), refused) == 2; }, 10s));
  EXPECT_GE(Clock::now() - first, 4500ms);

  auto broker = local_broker(address);
  ASSERT_TRUE(child.wait_out("connected 0\n", 10s));
  EXPECT_EQ(child.wait(15s), 255);  // -1
  EXPECT_EQ(child.err(), refused + refused + kTopicLine +
                             "start_client_uart: refused: the gateway id is longer than 23 characters.\n");
  EXPECT_EQ(count_of(child.out(), "id:"), 3u);
}

// A broker that goes away inside a connection: libmosquitto reconnects by
// itself within the loop, so no new cycle starts and nothing is written.
TEST_F(UartConnection, TheLoopReconnectsWhenTheBrokerReturns) {
  auto broker = local_broker(address);
  Child child([&] {
    uart->register5(report_connect, on_message, on_subscribe, on_log, nullptr);
    return uart->start_uart(kGateway, address.c_str());
  });
  ASSERT_TRUE(child.wait_out("connected 1 0\n"));
  broker->stop();
  std::this_thread::sleep_for(1500ms);  // the loop retries about once a second meanwhile
  broker->start();
  const auto back = Clock::now();
  ASSERT_TRUE(child.wait_out("connected 2 0\n", 10s));
  EXPECT_LT(Clock::now() - back, 4000ms);
  EXPECT_EQ(count_of(child.out(), "id:"), 1u);
  EXPECT_EQ(child.err(), kTopicLine);
}

// Both local libraries in one process, locallink loaded first: its slots
// and handle serve uartlink as well.
TEST(UartInterposition, LocalLinkLoadedFirstServesBoth) {
  const std::string address = testing_support::free_loopback_address(1883);
  auto broker = local_broker(address);
  testing_support::RestoreSigchld restore;
  // Both tables, for the handlers (plain functions) to reach.
  static adapter::Link local_api, uart_api;
  Child child([&] {
    void *local = open_library(kLocallinkPath);
    void *library = open_library(kUartlinkPath);
    local_api = bound_link(adapter::Kind::local, local);
    uart_api = uart_link(library);
    local_api.register6(
        [](mosquitto *client, void *user, int) {
          std::printf("connected shared=%d own=%d user=%d subscribe=%d\n", *local_api.handle == client,
                      *uart_api.handle == nullptr, user == uart_api.record,
                      local_api.subscribe(uart_api.short_record()->topics[0], 0));
        },
        [](mosquitto *, void *, const mosquitto_message *) {
          std::printf("reply %d\n", local_api.publish("via locallink", "up/uart/data"));
        },
        on_subscribe, on_log, nullptr, nullptr);
    return uart_api.start_uart(kGateway, address.c_str());
  });
  ASSERT_TRUE(child.wait_out("connected ")) << child.out() << child.err();
  Observer observer("127.0.0.1", broker->observer_port(), "up/uart/data");
  std::optional<testing_support::Message> reply;
  ASSERT_TRUE(poll_until([&] {
    observer.publish("gw/tesmorcc", "ping");
    return bool(reply = observer.next(200ms));
  }, 10s));
  EXPECT_EQ(reply->payload, "via locallink");
  child.kill(SIGKILL);
  child.wait();
  EXPECT_NE(child.out().find("connected shared=1 own=1 user=1 subscribe=0\n"), std::string::npos) << child.out();
  EXPECT_NE(child.out().find("reply 0\n"), std::string::npos);
}

// Starts refused before a cycle initialises anything.
class UartStartRefusals : public UartConnection, public ::testing::WithParamInterface<StartRefusal> {};

TEST_P(UartStartRefusals, ReturnMinusOneAndIgnoreTheSignals) {
  const StartRefusal &r = GetParam();
  auto result = run_child([&] {
    uart->register5(report_connect, on_message, on_subscribe, r.log_handler ? on_log : nullptr, nullptr);
    int rc = uart->start_uart(r.gwid, r.host);
    return rc == -1 && !uart->client() && signals_ignored() ? 0 : 1;
  });
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, r.out);
  EXPECT_EQ(result.err, r.err);
}

INSTANTIATE_TEST_SUITE_P(UartStart, UartStartRefusals, ::testing::ValuesIn(start_refusals("start_client_uart")),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
