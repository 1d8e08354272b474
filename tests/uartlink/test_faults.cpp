// start_client_uart in a host child process under a broker that restarts,
// and against a broker that hangs up during CONNECT (the faults of the
// network path, for both local links, are in links/). Over plain TCP libmosquitto's loop reconnects by itself, so all
// of this happens inside one cycle: one client identifier, no error line.
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "faults.h"
#include "local_host.h"
#include "process.h"
#include "tcp_proxy.h"
#include "uart_host.h"

namespace {

using namespace local_test;
using namespace uart_test;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::echo;
using testing_support::kEchoTopic;
using testing_support::Observer;
using testing_support::poll_until;
using Clock = std::chrono::steady_clock;

std::unique_ptr<UartLink> uart;
int sessions = 0;  // the child's own count, on the loop thread

// Every session subscribes to the request topic and answers on the echo
// topic; each one is a "session N" line, read by the test.
void on_connect(mosquitto *, void *user, int rc) {
  if (rc != 0) {
    std::printf("refused %d\n", rc);
    return;
  }
  std::printf("session %d\n", ++sessions);
  uart->subscribe(static_cast<userdata_short *>(user)->topics[0], 0);
}
void on_message(mosquitto *, void *, const mosquitto_message *m) {
  const std::string payload(static_cast<const char *>(m->payload), m->payloadlen);
  uart->publish(payload.c_str(), kEchoTopic);
}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

// The library is loaded before any thread of the test exists, so that the
// host children forked later inherit it.
class UartFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!uart) uart = std::make_unique<UartLink>(uart_link(open_library(kUartlinkPath)));
    address = testing_support::free_loopback_address(1883);
  }
  // `inherited`: a listening socket of the test's that the child closes.
  std::unique_ptr<Child> start_host(int inherited = -1) {
    return std::make_unique<Child>([this, inherited] {
      if (inherited >= 0) close(inherited);
      uart->register5(on_connect, on_message, on_subscribe, on_log, nullptr);
      return uart->start_uart(kGateway, address.c_str());
    });
  }
  static int sessions_of(const Child &child) { return static_cast<int>(count_of(child.out(), "session ")); }
  // Still the first cycle: no teardown, no error.
  static void expect_one_cycle(Child &child) {
    EXPECT_EQ(count_of(child.out(), "id:"), 1u);
    EXPECT_EQ(child.err(), kTopicLine);
    EXPECT_EQ(count_of(child.out(), "refused "), 0u);
    child.kill(SIGKILL);
    child.wait();
  }
  std::string address;
  testing_support::RestoreSigchld restore;
};

// Twenty restarts of the broker under one running link: a new session
// after each, from the loop's own reconnect.
TEST_F(UartFaults, ConnectsAgainAfterEachOfTwentyBrokerRestarts) {
  auto broker = local_broker(address);
  auto child = start_host();
  ASSERT_TRUE(poll_until([&] { return sessions_of(*child) == 1; }, 10s));
  Clock::duration slowest{};
  const auto began = Clock::now();
  for (int restart = 1; restart <= 20; ++restart) {
    broker->stop();
    broker->start();
    const auto up = Clock::now();
    ASSERT_TRUE(poll_until([&] { return sessions_of(*child) == restart + 1; }, 15s))
        << "no session after restart " << restart << ":\n"
        << child->out() << child->err();
    slowest = std::max(slowest, Clock::now() - up);
  }
  std::printf("20 restarts in %lld ms; slowest reconnect %lld ms after the broker was up\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  Observer observer("127.0.0.1", broker->observer_port(), kEchoTopic);
  EXPECT_TRUE(echo(observer, "after the restarts"));
  expect_one_cycle(*child);
}

// The loop retries a broker that hangs up on every CONNECT without a
// session or an error, and gets one as soon as a real broker answers there.
TEST_F(UartFaults, BrokerThatClosesDuringConnect) {
  auto server = std::make_unique<testing_support::HangUpServer>(address, 1883);
  auto child = start_host(server->listening_fd());
  ASSERT_TRUE(poll_until([&] { return server->connects_dropped() >= 3; }, 15s)) << child->out() << child->err();
  EXPECT_EQ(server->others_dropped(), 0);
  EXPECT_EQ(sessions_of(*child), 0);
  server.reset();
  auto broker = local_broker(address);
  ASSERT_TRUE(poll_until([&] { return sessions_of(*child) == 1; }, 10s)) << child->out() << child->err();
  expect_one_cycle(*child);
}

}  // namespace
