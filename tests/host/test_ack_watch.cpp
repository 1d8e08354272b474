// gateway-host's watch on the cloud's acknowledgements: a node that stops
// acknowledging while QoS 1 messages are outstanding is taken as gone after
// the bound, and nothing else fires it (an idle link, a link that was idle
// until a moment ago, a reconnect, a refused publish).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ack_watch.h"

namespace {

using host::AckWatch;
using Ms = std::chrono::milliseconds;

// One event at `at` ms: a connect with `n` messages in flight, a loss, a
// message handed to data_publish, one it did not take, a publish callback.
enum class Op { connect, down, hand, refused, ack };
struct Step {
  Op op;
  long at;
  std::size_t n = 0;
};

struct Row {
  const char *name;
  long bound;
  std::vector<Step> steps;
  long fires_at;  // ms from the start; -1: never (no deadline)
  std::size_t outstanding;
};

AckWatch::Clock::time_point at(long ms) { return AckWatch::Clock::time_point{} + Ms(1000000 + ms); }

void apply(AckWatch &watch, const Step &step) {
  switch (step.op) {
    case Op::connect: watch.connected(at(step.at), step.n); break;
    case Op::down: watch.disconnected(); break;
    case Op::hand: watch.handing(at(step.at)); break;
    case Op::refused: watch.not_handed(); break;
    case Op::ack: watch.acknowledged(at(step.at)); break;
  }
}

TEST(GatewayHostAckWatch, FiresOnlyWhenMessagesAreOutstandingAndTheBoundPassesWithoutACallback) {
  const Row rows[] = {
      {"silent after a send", 10000, {{Op::connect, 0}, {Op::hand, 100}}, 10100, 1},
      {"the last callback starts the silence", 10000,
       {{Op::connect, 0}, {Op::hand, 100}, {Op::hand, 200}, {Op::ack, 300}}, 10300, 1},
      {"every message acknowledged", 10000, {{Op::connect, 0}, {Op::hand, 100}, {Op::ack, 150}}, -1, 0},
      {"idle for long, then a send: counted from the send", 10000,
       {{Op::connect, 0}, {Op::hand, 100}, {Op::ack, 200}, {Op::hand, 60000}}, 70000, 1},
      {"a second send while one is out does not restart it", 10000,
       {{Op::connect, 0}, {Op::hand, 1000}, {Op::hand, 9000}}, 11000, 2},
      {"an acknowledgement before the send returned", 10000,
       {{Op::connect, 0}, {Op::hand, 100}, {Op::ack, 101}, {Op::hand, 5000}}, 15000, 1},
      {"a refused send is taken back", 10000, {{Op::connect, 0}, {Op::hand, 100}, {Op::refused, 101}}, -1, 0},
      {"more callbacks than sends stay at 0", 10000,
       {{Op::connect, 0}, {Op::ack, 50}, {Op::ack, 60}, {Op::hand, 100}}, 10100, 1},
      {"link down: nothing fires", 10000, {{Op::connect, 0}, {Op::hand, 100}, {Op::down, 200}}, -1, 1},
      {"a connect recounts from the client's kept messages", 10000,
       {{Op::connect, 0}, {Op::hand, 100}, {Op::hand, 200}, {Op::hand, 300}, {Op::down, 400},
        {Op::connect, 2000, 1}},
       12000, 1},
      {"a connect with nothing kept clears the count", 10000,
       {{Op::connect, 0}, {Op::hand, 100}, {Op::down, 400}, {Op::connect, 2000, 0}}, -1, 0},
      {"bound 0: never", 0, {{Op::connect, 0}, {Op::hand, 100}}, -1, 1},
      {"before the first connect: never", 10000, {{Op::hand, 100}}, -1, 1},
      {"a short bound", 2500, {{Op::connect, 0}, {Op::hand, 100}, {Op::hand, 200}, {Op::ack, 400}}, 2900, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    AckWatch watch{Ms(row.bound)};
    for (const Step &step : row.steps) apply(watch, step);
    EXPECT_EQ(watch.outstanding(), row.outstanding);
    const auto due = watch.deadline();
    if (row.fires_at < 0) {
      EXPECT_FALSE(due.has_value());
      EXPECT_FALSE(watch.fire(at(1000000)));
      continue;
    }
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due, at(row.fires_at));
    EXPECT_FALSE(watch.fire(at(row.fires_at - 1)));
    EXPECT_TRUE(watch.fire(at(row.fires_at)));
    EXPECT_EQ(watch.silent_for(at(row.fires_at)), Ms(row.bound));
  }
}

// Once per connect: the run it ends takes a moment, and the next connect
// starts the watch again.
TEST(GatewayHostAckWatch, FiresOncePerConnect) {
  AckWatch watch{Ms(1000)};
  watch.connected(at(0), 0);
  watch.handing(at(0));
  EXPECT_TRUE(watch.fire(at(1000)));
  EXPECT_FALSE(watch.fire(at(1500)));
  EXPECT_FALSE(watch.deadline().has_value());
  watch.handing(at(1600));
  EXPECT_FALSE(watch.fire(at(5000)));
  watch.connected(at(6000), 2);
  EXPECT_FALSE(watch.fire(at(6999)));
  EXPECT_TRUE(watch.fire(at(7000)));
}

}  // namespace
