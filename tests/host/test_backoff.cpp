// gateway-host's restart pauses: exponential from the base to the cap, full
// jitter, back to the base after a good run.
#include <gtest/gtest.h>

#include "backoff.h"

namespace {

using host::Millis;

// Checks the arithmetic of the restart pauses at three levels: the ceiling for a step, the
// jittered delay below that ceiling, and the Backoff object that turns a streak of failed runs
// into steps. The random factor is passed in as a plain number, so the rows have exact answers and
// no test has to sleep.
struct CeilingRow {
  long base, cap;
  unsigned step;
  long ceiling;
};

// The ceiling is the base doubled once per step and cut at the cap: 5000 gives 160000 at step 5,
// while step 6 would give 320000 and so yields 300000. Steps 63 and 64 catch a plain 64-bit shift,
// which would overflow or be undefined there. A cap below the base wins, and a base of 0 stays 0.
TEST(GatewayHostBackoff, CeilingDoublesFromTheBaseUpToTheCap) {
  const CeilingRow rows[] = {
      {5000, 300000, 0, 5000},    {5000, 300000, 1, 10000},  {5000, 300000, 2, 20000},
      {5000, 300000, 5, 160000},  {5000, 300000, 6, 300000}, {5000, 300000, 63, 300000},
      {5000, 300000, 64, 300000}, {1000, 1000, 0, 1000},     {1000, 1000, 3, 1000},
      {1000, 1500, 1, 1500},      {2000, 500, 0, 500},       {0, 300000, 3, 0},
      {1, 86400000, 40, 86400000},
  };
  for (const CeilingRow &row : rows)
    EXPECT_EQ(host::backoff_ceiling(Millis(row.base), Millis(row.cap), row.step).count(), row.ceiling)
        << "base " << row.base << " cap " << row.cap << " step " << row.step;
}

struct DelayRow {
  long base, cap;
  unsigned step;
  // The share of the ceiling to wait; values outside 0 to 1 count as the nearer bound.
  double unit;
  long delay;
};

// Step 2 has a ceiling of 20000, so 0.25 gives 5000. Fractions of a millisecond are cut off:
// 0.9999 of 5000 is 4999.5 and becomes 4999.
TEST(GatewayHostBackoff, FullJitterSpreadsThePauseFromZeroToTheCeiling) {
  const DelayRow rows[] = {
      {5000, 300000, 0, 0.0, 0},        {5000, 300000, 0, 0.5, 2500},     {5000, 300000, 0, 0.9999, 4999},
      {5000, 300000, 2, 0.25, 5000},    {5000, 300000, 9, 0.5, 150000},   {1000, 60000, 1, 0.1, 200},
      {5000, 300000, 0, 1.0, 5000},     {5000, 300000, 0, -0.5, 0},       {5000, 300000, 0, 7.0, 5000},
  };
  for (const DelayRow &row : rows)
    EXPECT_EQ(host::backoff_delay(Millis(row.base), Millis(row.cap), row.step, row.unit).count(), row.delay)
        << "base " << row.base << " cap " << row.cap << " step " << row.step << " unit " << row.unit;
}

struct CycleRow {
  bool stayed_connected;  // the run before the pause
  long ceiling;           // of that pause, with unit 1
};

TEST(GatewayHostBackoff, AGoodRunStartsThePausesAgainFromTheBase) {
  // base 1 s, cap 8 s
  const CycleRow rows[] = {
      {false, 1000}, {false, 2000}, {false, 4000}, {false, 8000}, {false, 8000},
      {true, 1000},  {false, 2000}, {true, 1000},  {true, 1000},  {false, 2000},
  };
  // The rows share this object, so their order matters. A good run resets the streak before its
  // own pause is worked out: that pause is already 1000, and the next failure gives 2000.
  host::Backoff backoff(Millis(1000), Millis(8000));
  int i = 0;
  for (const CycleRow &row : rows)
    EXPECT_EQ(backoff.next(row.stayed_connected, 1.0).count(), row.ceiling) << "pause " << i++;
}

TEST(GatewayHostBackoff, TheStreakStopsGrowingButThePauseStaysAtTheCap) {
  host::Backoff backoff(Millis(1), Millis(1000));
  for (int i = 0; i < 1000; ++i) backoff.next(false, 0.5);
  // With base 1 the ceiling reaches the cap at step 10, where 1024 is cut to 1000, so holding the
  // count at 64 changes no pause.
  EXPECT_EQ(backoff.streak(), 64u);
  EXPECT_EQ(backoff.next(false, 1.0).count(), 1000);
}

struct ReconnectRow {
  long floor, spread;
  double unit;
  long left;  // to the failover deadline
  long pause;
};

// The cloud link's pause before each reconnect after a loss: the floor plus
// a uniform share of the spread, never past the deadline.
TEST(GatewayHostBackoff, AReconnectPauseIsTheFloorPlusItsShareOfTheSpreadCutAtTheDeadline) {
  const ReconnectRow rows[] = {
      {1000, 3000, 0.0, 5000, 1000},  {1000, 3000, 0.5, 5000, 2500},   {1000, 3000, 0.9999, 5000, 3999},
      {1000, 3000, 1.0, 5000, 4000},  {1000, 3000, 0.5, 1800, 1800},   {1000, 3000, 0.0, 400, 400},
      {1000, 3000, 0.7, 0, 0},        {1000, 3000, 0.5, -20, 0},       {1000, 0, 0.8, 5000, 1000},
      {0, 0, 0.5, 5000, 0},           {1000, 3000, -0.5, 5000, 1000},  {1000, 3000, 7.0, 5000, 4000},
      {1000, 60000, 0.5, 3600000, 31000},
  };
  for (const ReconnectRow &row : rows)
    EXPECT_EQ(host::reconnect_pause(Millis(row.floor), Millis(row.spread), row.unit, Millis(row.left)).count(),
              row.pause)
        << "floor " << row.floor << " spread " << row.spread << " unit " << row.unit << " left " << row.left;
}

// The first start after a failover from a good run: no backoff base, but
// spread up to 1.5 s over the gateways that reached the deadline together.
TEST(GatewayHostBackoff, AFailoverPauseIsDrawnUpToOneAndAHalfSeconds) {
  const std::pair<double, long> rows[] = {{0.0, 0}, {0.5, 750}, {0.9999, 1499}, {1.0, 1500}, {-1.0, 0}, {3.0, 1500}};
  for (const auto &[unit, pause] : rows) EXPECT_EQ(host::failover_pause(unit).count(), pause) << "unit " << unit;
}

}  // namespace
