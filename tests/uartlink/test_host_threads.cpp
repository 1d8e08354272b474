// start_client_uart on a thread of the test process while host threads call
// the operations or register again: handlers of one registration per cycle,
// and both local libraries in one process sharing their gate. These also
// run under ThreadSanitizer.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local_host.h"
#include "process.h"
#include "uart_host.h"

namespace {

using namespace local_test;
using namespace uart_test;
using namespace std::chrono_literals;
using testing_support::poll_until;
using Clock = std::chrono::steady_clock;

std::unique_ptr<UartLink> uart;

// The handle both local libraries use: the definition of the one loaded
// first into the global scope.
mosquitto *shared_client() {
  return __atomic_load_n(static_cast<mosquitto **>(dlsym(RTLD_DEFAULT, "mosq_local")), __ATOMIC_SEQ_CST);
}
std::atomic<int> sessions{0}, connects_logged{0};
// The caller's gateway id, read again by every cycle: made too long, it has
// the next cycle end the call.
char gateway[32] = "GW0001";
void end_after_this_cycle() { __atomic_store_n(&gateway[6], 'X', __ATOMIC_RELAXED); }
void reset_gateway() { std::strcpy(gateway, "GW0001XXXXXXXXXXXXXXXXXX"), gateway[6] = '\0'; }

void on_connect(mosquitto *, void *, int rc) {
  if (rc == 0) ++sessions;
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *text) {
  if (std::strstr(text, " sending CONNECT")) ++connects_logged;
}

class UartHostThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!uart) uart = std::make_unique<UartLink>(uart_link(open_library(kUartlinkPath)));
    sessions = connects_logged = 0;
    reset_gateway();
    address = testing_support::free_loopback_address(1883);
    broker = local_broker(address);
  }
  void start() {
    runner = std::thread([this] {
      result = uart->start_uart(gateway, address.c_str());
      returned = true;
    });
  }
  // The cycle in progress is the last: the call ends at the next one.
  void end_run() {
    end_after_this_cycle();
    const int rc = uart->disconnect();
    EXPECT_TRUE(one_of(rc, {MOSQ_ERR_SUCCESS, MOSQ_ERR_INVAL})) << rc;
    runner.join();
    EXPECT_EQ(result, -1);
  }
  std::string address;
  std::unique_ptr<testing_support::Broker> broker;
  std::thread runner;
  std::atomic<bool> returned{false};
  int result = -2;
  testing_support::RestoreSigchld restore;
};

// Two registrations, each a set of five handlers that tell which set they
// belong to. A host thread switches between them without pause while cycles
// run; within every cycle each handler that runs is of the set whose log
// handler logged that cycle's CONNECT.
constexpr int kCycles = 3;
std::atomic<int> cycles{0}, mixes{0}, calls{0};
int cycle_set = 0;  // the loop thread's own

template <int N>
struct Set {
  static void check() {
    ++calls;
    if (cycle_set != N) ++mixes;
  }
  static void log(mosquitto *, void *, int, const char *text) {
    if (std::strstr(text, " sending CONNECT")) cycle_set = N;
    check();
  }
  static void connect(mosquitto *, void *user, int rc) {
    check();
    if (rc != 0) return;
    const char *request = static_cast<userdata_short *>(user)->topics[0];
    uart->subscribe(request, 0);
  }
  static void subscribe(mosquitto *, void *user, int, int, const int *) {
    check();
    uart->publish("ping", static_cast<userdata_short *>(user)->topics[0]);
  }
  static void publish(mosquitto *, void *, int) { check(); }
  static void message(mosquitto *, void *, const mosquitto_message *) {
    check();
    if (++cycles == kCycles) end_after_this_cycle();
    uart->disconnect();
  }
  static void register_it() { uart->register5(connect, message, subscribe, log, publish); }
};

TEST_F(UartHostThreads, EveryCycleRunsTheHandlersOfOneRegistration) {
  Set<1>::register_it();
  testing_support::Capture capture;
  std::atomic<bool> stop{false};
  std::atomic<long> registrations{0};
  std::thread host([&] {
    for (unsigned i = 0; !stop; ++i, ++registrations) {
      if (i % 2)
        Set<1>::register_it();
      else
        Set<2>::register_it();
      std::this_thread::sleep_for(100us);
    }
  });
  start();
  const bool ended = poll_until([&] { return returned.load(); }, 40s);
  stop = true;
  host.join();
  if (!ended)
    end_run();
  else
    runner.join();
  std::fprintf(stderr, "%d cycles, %d handler calls, %ld registrations\n", cycles.load(), calls.load(),
               registrations.load());
  EXPECT_TRUE(ended);
  EXPECT_EQ(cycles, kCycles);
  EXPECT_EQ(mixes, 0);
  EXPECT_EQ(result, -1);
}

// Both local libraries in this process share the client handle and its
// gate: host threads call uartlink's operations while locallink's runs are
// set up and torn down; one library's start is refused while the other's
// runs.
TEST(UartInterposition, HostThreadsCallUartlinkWhileLocallinkRuns) {
  void *local = open_library(kLocallinkPath);
  if (!uart) uart = std::make_unique<UartLink>(uart_link(open_library(kUartlinkPath)));
  const adapter::Link local_api = bound_link(adapter::Kind::local, local);
  const std::string address = testing_support::free_loopback_address(1883);
  auto broker = local_broker(address);
  testing_support::RestoreSigchld restore;
  sessions = 0;
  local_api.register6(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);

  std::vector<int> results;
  std::atomic<long> with_client{0};
  int refused = -2;
  bool running = false;
  std::string err;
  {
    testing_support::Capture capture;
    std::atomic<bool> stop{false}, keep_runs{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        while (!stop) {
          if (uart->publish("load", "up/uart/data") == MOSQ_ERR_SUCCESS) ++with_client;
          uart->subscribe("up/x", 0);
          uart->unsubscribe("up/x");
          // Ends each of locallink's runs soon after it connected.
          if (t == 0 && !keep_runs && sessions.exchange(0) > 0) uart->disconnect();
        }
      });
    std::string digest;
    for (int run = 0; run < 4; ++run)
      results.push_back(local_api.start_local(0, kGateway, address.c_str(), 0, 0, digest));

    // A start of uartlink while locallink's runs is refused.
    keep_runs = true;
    std::thread run_local([&] { local_api.start_local(0, kGateway, address.c_str(), 0, 0, digest); });
    running = poll_until([] { return shared_client() != nullptr; }, 10s);
    refused = running ? uart->start_uart(kGateway, address.c_str()) : -2;
    while (uart->disconnect() != MOSQ_ERR_SUCCESS) std::this_thread::sleep_for(1ms);
    run_local.join();
    stop = true;
    for (auto &t : threads) t.join();
    err = capture.err();
  }
  EXPECT_EQ(results, std::vector<int>(4, 0));
  EXPECT_TRUE(running);
  EXPECT_EQ(refused, -1);
  EXPECT_NE(err.find("start_client_uart: refused: a connection of this library is already running.\n"),
            std::string::npos)
      << err;
  EXPECT_GT(with_client, 0);
  EXPECT_EQ(shared_client(), nullptr);
}

}  // namespace
