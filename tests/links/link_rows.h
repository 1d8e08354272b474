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

// A test of one row: the library's table, its broker (the cloud's TLS-PSK
// listener, or port 1883 of a loopback address of the test's own), and
// the start's arguments.
class LinkOnBroker : public ::testing::TestWithParam<LinkRow> {
 protected:
  void SetUp() override {
    link = bind_link(GetParam().kind);
    if (GetParam().kind == adapter::Kind::cloud) {
      broker = cloud_test::cloud_broker();
      args.server_info = cloud_test::document("127.0.0.1", broker->port());
      args.will = "gone";
      args.gwid = cloud_test::kGateway;
    } else {
      address = testing_support::free_loopback_address(1883);
      broker = local_test::local_broker(address);
      args.gwid = gateway_;
      args.host = address.c_str();
    }
  }
  void TearDown() override {
    if (runner.joinable()) runner.join();
  }
  // The start function on a thread of its own.
  void start() {
    runner = std::thread([this] {
      adapter::StartArgs each = args;
      result = link.start(each);
      returned = true;
    });
  }
  // The start function on the calling thread.
  int start_here() {
    adapter::StartArgs each = args;
    return link.start(each);
  }
  // The UART link's call ends at its next cycle: the gateway id it reads
  // again there is now too long. The other links' calls end with their
  // connection anyway, and their gateway id stays.
  void end_after_this_cycle() {
    if (GetParam().cycles) __atomic_store_n(&gateway_[6], 'X', __ATOMIC_RELAXED);
  }

  adapter::Link link;
  testing_support::CleanSettings clean_settings;
  std::unique_ptr<testing_support::Broker> broker;
  std::string address;
  adapter::StartArgs args;
  std::thread runner;
  std::atomic<bool> returned{false};
  std::atomic<int> result{-2};
  testing_support::RestoreSigchld restore;

 private:
  // "GW0001", then what makes it 24 characters once its end is overwritten.
  char gateway_[32] = "GW0001\0XXXXXXXXXXXXXXXXXX";
};

}  // namespace links_test
