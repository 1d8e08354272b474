// start_client_uart on a host thread of the test process itself while other
// host threads call the operations through every part of the cycles: set-up,
// connection, teardown and the wait. Under the sanitizers this shows that no
// operation reaches a client that is being configured or destroyed, and that
// the host's writes of the record's QoS field race with nothing.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_host.h"
#include "process.h"
#include "uart_host.h"

namespace {

using namespace local_test;
using namespace uart_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 3;
constexpr int kMostAttempts = 10;
std::unique_ptr<UartLink> uart;
std::atomic<int> sessions{0}, attempts{0};
std::atomic<bool> session_up{false};
// The caller's gateway id, read again by every cycle: made too long on the
// loop thread, it has the next cycle end the call.
char gateway[32] = "GW0001";
void end_after_this_cycle() { std::strcpy(gateway, "ABCDEFGHIJKLMNOPQRSTUVWX"); }

void on_connect(mosquitto *, void *user, int rc) {
  if (rc != 0) return;
  auto *u = static_cast<userdata_short *>(user);
  const int n = ++sessions;
  // The host may change the QoS while a connection runs.
  __atomic_store_n(&u->topic_qos, n % 2, __ATOMIC_RELAXED);
  uart->subscribe(u->topics[0], 0);
  if (n == kSessions) end_after_this_cycle();
  session_up = true;
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
// Every connect attempt, the cycle's own and the loop's, logs its CONNECT.
// libmosquitto 2.0.11 may send a packet that a host thread queued just
// before the CONNECT, and the broker then drops the connection; the test
// bounds the attempts rather than wait for luck.
void on_log(mosquitto *, void *, int, const char *text) {
  if (std::strstr(text, "sending CONNECT") && ++attempts == kMostAttempts) end_after_this_cycle();
}

TEST(UartCycles, OperationsFromHostThreadsDuringSetUpAndTeardown) {
  if (!uart) uart = std::make_unique<UartLink>(uart_link(open_library(kUartlinkPath)));
  const std::string address = testing_support::free_loopback_address(1883);
  auto broker = local_broker(address);
  testing_support::RestoreSigchld restore;
  uart->register5(on_connect, on_message, on_subscribe, on_log, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> published{0}, without_client{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto last_disconnect = Clock::now();
      for (unsigned i = 0; !stop; ++i) {
        // Each publish with a client writes a result line: every other pass.
        if (i % 2 == 0) {
          const int rc = uart->publish("load", "up/uart/data");
          EXPECT_TRUE(one_of(rc, {-1, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
          if (rc == MOSQ_ERR_SUCCESS) ++published;
          if (rc == -1) ++without_client;
        }
        int rc = uart->subscribe("up/x", 1);
        EXPECT_TRUE(one_of(rc, {MOSQ_ERR_INVAL, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
        rc = uart->unsubscribe("up/x");
        EXPECT_TRUE(one_of(rc, {MOSQ_ERR_INVAL, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
        // One thread ends each session a little after it began, then goes
        // on disconnecting into the teardown; it also ends a cycle that has
        // had no session for two seconds.
        if (t == 0 && (session_up.exchange(false) || Clock::now() - last_disconnect > 2s)) {
          std::this_thread::sleep_for(20ms);
          for (int d = 0; d < 50; ++d) {
            rc = uart->disconnect();
            EXPECT_TRUE(one_of(rc, {MOSQ_ERR_INVAL, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
          }
          last_disconnect = Clock::now();
        }
        // About a thousand passes a second per thread: at ten times that,
        // libmosquitto's race with the CONNECT (see on_log) spoils nearly
        // every connect and no session comes.
        std::this_thread::sleep_for(1ms);
      }
    });

  std::string err;
  int result;
  {
    testing_support::Capture capture;
    result = uart->start_uart(gateway, address.c_str());
    err = capture.err();
    stop = true;
    for (auto &t : threads) t.join();
  }
  std::printf("%d sessions in %d connect attempts; %d publishes accepted, %d without a client\n", sessions.load(),
              attempts.load(), published.load(), without_client.load());
  EXPECT_EQ(result, -1);
  EXPECT_GE(sessions, 1);
  EXPECT_TRUE(sessions == kSessions || attempts >= kMostAttempts) << sessions << " sessions, " << attempts << " attempts";
  EXPECT_GT(published, 0);
  EXPECT_GT(without_client, 0);
  EXPECT_EQ(uart->client(), nullptr);
  EXPECT_EQ(uart->short_record()->topics, nullptr);
  EXPECT_NE(err.find("start_client_uart: refused: the gateway id is longer than 23 characters.\n"),
            std::string::npos)
      << err;
}

}  // namespace
