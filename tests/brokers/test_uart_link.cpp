// start_client_uart against every broker of the table, in host child
// processes (it never returns while cycles succeed), watched by an
// independent client on the same broker.
#include <mosquitto.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "broker.h"
#include "broker_table.h"
#include "local_host.h"
#include "broker_host.h"
#include "process.h"
#include "uart_host.h"

namespace {

using namespace broker_test;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::Observer;
using testing_support::poll_until;
using Clock = std::chrono::steady_clock;

std::unique_ptr<uart_test::UartLink> uart;
std::string data_topic;  // set before each child starts
int connects = 0;
bool disconnect_first = false;

// Every connection publishes "hello <n>" on `data_topic`; with
// `disconnect_first`, the first one then ends itself through disconnect_uart.
void on_connect(mosquitto *, void *, int rc) {
  const int n = ++connects;
  std::printf("connected %d %d\n", n, rc);
  uart->publish(("hello " + std::to_string(n)).c_str(), data_topic.c_str());
  if (n == 1 && disconnect_first) std::printf("disconnect %d\n", uart->disconnect());
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

class UartLinkOnBroker : public OnBroker {
 protected:
  void SetUp() override {
    OnBroker::SetUp();
    data_topic = "brokers/uart/" + gwid;
    disconnect_first = false;
  }
  std::unique_ptr<Child> uart_host() {
    return std::make_unique<Child>([&] {
      uart = std::make_unique<uart_test::UartLink>(
          uart_test::uart_link(uart_test::open_library(uart_test::kUartlinkPath)));
      uart->register5(on_connect, on_message, on_subscribe, on_log, nullptr);
      return uart->start_uart(gwid.c_str(), broker->address().c_str());
    });
  }
};

// A broker restart inside a connection: libmosquitto reconnects within the
// loop, so no new cycle starts (one client identifier line). aedes sends the
// link's will as it shuts down. The host is held stopped while the broker
// restarts and the observer subscribes: a link that came back first would
// publish its hello before anyone listens (RabbitMQ takes seconds to bind a
// subscription after a restart, more so under emulation).
TEST_P(UartLinkOnBroker, ReconnectsAfterABrokerRestart) {
  auto host = uart_host();
  ASSERT_TRUE(host->wait_out("connected 1 0\n", 15s)) << host->out() << host->err();
  host->kill(SIGSTOP);
  broker->stop();
  broker->start();
  auto data = observer(data_topic);
  const auto back = Clock::now();
  host->kill(SIGCONT);
  ASSERT_TRUE(host->wait_out("connected 2 0\n", 15s)) << host->out() << host->err();
  EXPECT_LT(Clock::now() - back, 5s);
  auto hello = data.next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->payload, "hello 2");
  EXPECT_EQ(local_test::count_of(host->out(), "id:"), 1u);
  const std::string will_line = "publish " + local_test::expected_client_id(host->pid()) + " up/uart/will";
  // Every subscriber goes down with the broker, so only a broker's own log
  // can show such a will; aedes's names it.
  if (GetParam().wills_on_shutdown) {
    EXPECT_NE(broker->log().find(will_line), std::string::npos) << broker->log();
  }
  host->kill(SIGKILL);
}

// disconnect_uart ends the connection cleanly (no will); the next cycle
// connects five seconds later with a fresh client, whose will the broker
// sends when the host dies.
TEST_P(UartLinkOnBroker, NextCycleFiveSecondsAfterDisconnect) {
  auto wills = observer("up/uart/will");
  disconnect_first = true;
  auto host = uart_host();
  ASSERT_TRUE(host->wait_out("connected 1 0\n", 15s)) << host->out() << host->err();
  const auto first = Clock::now();
  ASSERT_TRUE(host->wait_out("connected 2 0\n", 15s)) << host->out() << host->err();
  const auto gap = Clock::now() - first;
  EXPECT_GE(gap, 4500ms);
  EXPECT_LE(gap, 8000ms);
  EXPECT_NE(host->out().find("disconnect 0\n"), std::string::npos) << host->out();
  EXPECT_EQ(local_test::count_of(host->out(), "id:"), 2u);
  host->kill(SIGKILL);
  auto will = wills.next(15s);
  ASSERT_TRUE(will) << "no will";
  EXPECT_EQ(will->payload, will_payload(gwid));  // the first will is the killed one's
  EXPECT_EQ(will->qos, 0);
  EXPECT_FALSE(will->retain);
}

INSTANTIATE_TEST_SUITE_P(Brokers, UartLinkOnBroker, ::testing::ValuesIn(testing_support::broker_table()),
                         row_name);

}  // namespace
