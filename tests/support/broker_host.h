// What the link tests over the table of brokers share: the row's broker,
// a gateway id of the test's own, and the local link as a host process
// reaches it (loaded with dlopen into the global scope in a host child
// process; the UART link loads the same way, and the two must not meet in
// one process).
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "broker.h"
#include "broker_table.h"
#include "link_adapter.h"
#include "records.h"
#include "uart_host.h"

namespace broker_test {

constexpr const char *kLocallinkPath = LINKS_BINARY_DIR "/locallink/liblocallink.so";

// The local link's operations, bound from the library a host child loaded.
using LocalLink = adapter::Link;
inline LocalLink local_link(void *handle) { return uart_test::bound_link(adapter::Kind::local, handle); }

// A gateway id of the test's own, so that a will or a message of an
// earlier test on the same broker is never taken for this one's.
inline std::string gateway_id(const char *test) {
  static int n = 0;
  return std::string(test).substr(0, 12) + "-" + std::to_string(++n);
}

inline std::string will_payload(const std::string &gwid) { return R"({"cmd":"15","gwID":")" + gwid + R"("})"; }

// A test of one row: the broker it shares with the row's other tests.
class OnBroker : public ::testing::TestWithParam<testing_support::BrokerKind> {
 protected:
  void SetUp() override {
    broker = &testing_support::shared_broker(GetParam());
    gwid = gateway_id(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  testing_support::Observer observer(const std::string &filter) {
    return testing_support::Observer(broker->observer_address(), broker->observer_port(), filter);
  }
  testing_support::TestBroker *broker = nullptr;
  std::string gwid;
};

inline std::string row_name(const ::testing::TestParamInfo<testing_support::BrokerKind> &info) {
  return info.param.name;
}

}  // namespace broker_test
