// Host threads re-register the handlers while a start reads them. This
// runs under ThreadSanitizer too.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "registration_sets.h"

namespace {

// One thread keeps switching the slots between two handler sets while the test's own thread reads
// them 200000 times and fails on a read that matches neither set whole.
TEST(Registration, HostThreadsReRegisteringNeverMixTwoSets) {
  links::GateState state{};
  // Fills the slots before the thread starts, so the first read already has a whole set to find.
  links::register_handlers(state, kSlots, Set<1>::handlers());
  std::atomic<bool> stop{false};
  std::thread host([&] {
    for (unsigned i = 0; !stop; ++i)
      links::register_handlers(state, kSlots, i % 2 ? Set<1>::handlers() : Set<2>::handlers());
  });
  int ones = 0, twos = 0;
  for (int i = 0; i < 200000; ++i) {
    const links::Handlers read = links::read_registration(state, kSlots);
    if (Set<1>::is(read))
      ++ones;
    else if (Set<2>::is(read))
      ++twos;
    else
      ADD_FAILURE() << "a mix of two registrations at read " << i;
  }
  stop = true;
  host.join();
  EXPECT_GT(ones + twos, 0);
}

}  // namespace
