// The network conditions that the tests and the benchmarks put between a
// gateway and its servers: one table, read by every behaviour that is
// tried across them.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_network.h"

namespace testing_support {

struct Condition {
  const char *name;
  WireShape shape;
  int loss_percent;                // each way
  std::chrono::seconds partition;  // 0: none; otherwise how long the path is cut
  // Runs only in the slow label: the plain build, never under the
  // sanitizers or an emulator.
  bool slow;
};

inline const std::vector<Condition> &conditions() {
  using namespace std::chrono_literals;
  static const std::vector<Condition> table{
      {"Clean", {}, 0, 0s, false},
      // 150 +- 25 ms each way: a 300 +- 50 ms round trip.
      {"Delay300", {150, 25, 0, 0}, 0, 0s, false},
      {"Loss3", {}, 3, 0s, false},
      // 8,000 bytes a second (64 kbit/s) with two seconds of buffer.
      {"Band64k", {0, 0, 8000, 16000}, 0, 0s, false},
      // Longer than the local links' keep-alive (the broker drops them at
      // 15 s), shorter than the cloud's (90 s).
      {"Partition30s", {}, 0, 30s, false},
      // The local links' SYNs back off while it lasts.
      {"SlowPartition90s", {}, 0, 90s, true},
      // Past the cloud broker's 1.5 x 60 s.
      {"SlowPartition120s", {}, 0, 120s, true},
  };
  return table;
}

inline const Condition &condition(const std::string &name) {
  for (const auto &c : conditions())
    if (name == c.name) return c;
  throw std::runtime_error("no network condition " + name);
}

}  // namespace testing_support
