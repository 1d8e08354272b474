// What the tests across network conditions share: the rows of the
// condition table a behaviour runs in, their names, and the test network
// of a row.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conditions.h"
#include "test_network.h"

namespace testing_support {
inline void PrintTo(const Condition &c, std::ostream *os) { *os << c.name; }
}  // namespace testing_support

namespace network_test {

using testing_support::Condition;
using testing_support::TestNetwork;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The slow rows (minutes each) build into test executables of their own,
// compiled with LINKS_SLOW_ROWS=1 and labelled slow (tests/CMakeLists.txt);
// every other executable holds the remaining rows.
#ifndef LINKS_SLOW_ROWS
#define LINKS_SLOW_ROWS 0
#endif
inline bool in_this_build(const Condition &c) { return c.slow == (LINKS_SLOW_ROWS != 0); }

// The rows of this build that `keep` chooses, in the table's order.
inline std::vector<Condition> rows(const std::function<bool(const Condition &)> &keep) {
  std::vector<Condition> chosen;
  for (const auto &c : testing_support::conditions())
    if (in_this_build(c) && keep(c)) chosen.push_back(c);
  return chosen;
}
inline bool shaped(const Condition &c) { return c.partition == 0s; }

inline std::string row_name(const ::testing::TestParamInfo<Condition> &info) { return info.param.name; }

// The wire of the row, with its loss already on; a partition is the
// test's to start.
inline std::unique_ptr<TestNetwork> network(const Condition &c) {
  auto net = std::make_unique<TestNetwork>(c.shape);
  if (c.loss_percent > 0) net->set_loss(c.loss_percent);
  std::printf("[%s] TCP connect over the wire: %.1f ms\n", c.name,
              std::chrono::duration<double, std::milli>(net->connect_round_trip()).count());
  return net;
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace network_test
