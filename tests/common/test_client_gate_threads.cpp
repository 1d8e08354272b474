// Host threads against the gate: a withdrawal waits for a held lease and
// is never starved. These run under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gate_fixture.h"

namespace {

// withdraw() returns only once the holder has let go.
TEST_F(Gate, HostThreadsWithdrawWaitsForAHeldLease) {
  gate.begin_set_up();
  gate.make_visible(client);
  std::atomic<bool> holding{false}, released{false};
  std::thread holder([&] {
    ClientGate::Lease lease(gate, ClientGate::Need::Client);
    EXPECT_EQ(lease.get(), client);
    holding = true;
    std::this_thread::sleep_for(200ms);
    released = true;
  });
  while (!holding) std::this_thread::yield();
  gate.withdraw();
  EXPECT_TRUE(released);
  holder.join();
}

// Calls that find no client do not count: 16 threads leasing without pause
// never hold a withdrawal up.
TEST_F(Gate, HostThreadsCannotStarveAWithdrawal) {
  std::atomic<bool> stop{false};
  std::atomic<long> with_client{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        ClientGate::Lease lease(gate, ClientGate::Need::Session);
        if (lease.get()) ++with_client;
      }
    });
  for (int round = 0; round < 20; ++round) {
    gate.begin_set_up();
    gate.make_visible(client);
    std::this_thread::sleep_for(1ms);
    const auto begin = Clock::now();
    gate.withdraw();
    // A holder that the scheduler puts aside holds the withdrawal up for a
    // while; the count of callers never does.
    EXPECT_LT(Clock::now() - begin, 2s) << "round " << round;
  }
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_GT(with_client, 0);
}

}  // namespace
