// The three links over a real broker, one row per library, as the tests of
// the operation contracts that every link keeps drive them: the library's
// table through the link adapter (cloudlink linked, the local links loaded
// with dlopen, one library per test process), the broker it connects to,
// the start on a thread of its own, and the host's handlers.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker.h"
#include "cloud_fixture.h"
#include "link_adapter.h"
#include "linked.h"
#include "local_host.h"
#include "process.h"
#include "settings_env.h"
#include "uart_host.h"

namespace links_test {

using namespace std::chrono_literals;
using testing_support::poll_until;
using Clock = std::chrono::steady_clock;

// What differs between the links where these contracts meet them.
struct LinkRow {
  const char *name;
  adapter::Kind kind;
  // What the start returns once a host's disconnect has ended it: the UART
  // link's call goes on to its next cycle, which the tests make refuse.
  int ended_result;
  // From the host's disconnect to the call's return: the teardown, and the
  // local link's one-second pause or the UART link's five-second wait.
  std::chrono::milliseconds return_bound;
  // One call runs cycle after cycle (UART) rather than one connection.
  bool cycles;
};
inline void PrintTo(const LinkRow &row, std::ostream *os) { *os << row.name; }

const LinkRow kLinkRows[] = {
    {"Cloud", adapter::Kind::cloud, 0, 5000ms, false},
    {"Local", adapter::Kind::local, 0, 10000ms, false},
    {"Uart", adapter::Kind::uart, -1, 7000ms, true},
};

// The record's topic list, null once a run has released it.
inline const void *topics_of(const adapter::Link &link) {
  if (link.row().short_record) return link.short_record()->topics;
  return link.full_record()->topics;
}

inline std::string row_name(const ::testing::TestParamInfo<LinkRow> &info) { return info.param.name; }

// The library of `kind` as a host reaches it.
inline adapter::Link bind_link(adapter::Kind kind) {
  if (kind == adapter::Kind::cloud) return adapter::cloud_linked();
  const char *path = kind == adapter::Kind::local ? uart_test::kLocallinkPath : uart_test::kUartlinkPath;
  adapter::Link link;
  std::string error;
  if (!adapter::load(kind, path, link, error)) throw std::runtime_error(error);
  return link;
}

// One row's library as its host drives it: the start with its arguments,
// on a thread of its own or the caller's. The local links connect to port
// 1883 of `host`.
class LinkHost {
 public:
  explicit LinkHost(const LinkRow &row) : row(row), link(bind_link(row.kind)) {
    args.gwid = gateway_;
  }
  // Whatever the test did, the call has returned when this is gone: the
  // host disconnects until it does.
  ~LinkHost() {
    while (runner.joinable() && !returned) {
      end_after_this_cycle();
      link.disconnect();
      std::this_thread::sleep_for(50ms);
    }
    if (runner.joinable()) runner.join();
  }
  void start() {
    runner = std::thread([this] {
      result = start_here();
      returned = true;
    });
  }
  int start_here() {
    adapter::StartArgs each = args;  // every start takes its own texts
    return link.start(each);
  }
  // The UART link's call ends at its next cycle: the gateway id it reads
  // again there is now too long. The other links' calls end with their
  // connection anyway, and their gateway id stays.
  void end_after_this_cycle() {
    if (row.cycles) __atomic_store_n(&gateway_[6], 'X', __ATOMIC_RELAXED);
  }

  const LinkRow row;
  const adapter::Link link;
  adapter::StartArgs args;
  std::thread runner;
  std::atomic<bool> returned{false};
  std::atomic<int> result{-2};

 private:
  // "GW0001", then what makes it 24 characters once its end is overwritten.
  char gateway_[32] = "GW0001\0XXXXXXXXXXXXXXXXXX";
};

// A test of one row: the library's host, and its broker: the cloud's
// TLS-PSK listener, whose server-info document the start takes, or port
// 1883 of a loopback address of the test's own.
class LinkOnBroker : public ::testing::TestWithParam<LinkRow> {
 protected:
  void SetUp() override {
    host = std::make_unique<LinkHost>(GetParam());
    if (GetParam().kind == adapter::Kind::cloud) {
      broker = cloud_test::cloud_broker();
      host->args.server_info = cloud_test::document("127.0.0.1", broker->port());
      host->args.will = "gone";
      host->args.gwid = cloud_test::kGateway;
    } else {
      address = testing_support::free_loopback_address(1883);
      broker = local_test::local_broker(address);
      host->args.host = address.c_str();
    }
  }
  void TearDown() override { host.reset(); }

  testing_support::CleanSettings clean_settings;
  std::unique_ptr<testing_support::Broker> broker;
  std::string address;
  std::unique_ptr<LinkHost> host;
  testing_support::RestoreSigchld restore;
};

}  // namespace links_test
