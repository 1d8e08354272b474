// The handler slots as one registration: a start reads the slots of one
// registration, never a mix of two, whatever the host registers meanwhile.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "registration.h"

namespace {

// Registers whole sets of handlers and reads them back, first in one thread and then while another
// thread keeps replacing them. The slots are globals shared by both tests, whereas each test has
// its own GateState, which goes into every register and read call.
connect_handler connect_slot;
message_handler message_slot;
subscribe_handler subscribe_slot;
log_handler log_slot;
publish_handler publish_slot;
// There is no disconnect slot here, so a read must report that handler as null.
const links::HandlerSlots kSlots{&connect_slot, &message_slot, &subscribe_slot, &log_slot, nullptr, &publish_slot};

// Each N yields functions of its own, so the addresses alone tell which registration a handler
// came from; the bodies stay empty because nothing calls them.
template <int N>
struct Set {
  static void connect(mosquitto *, void *, int) {}
  static void message(mosquitto *, void *, const mosquitto_message *) {}
  static void subscribe(mosquitto *, void *, int, int, const int *) {}
  static void log(mosquitto *, void *, int, const char *) {}
  static void publish(mosquitto *, void *, int) {}
  static links::Handlers handlers() { return {connect, message, subscribe, log, nullptr, publish}; }
  static bool is(const links::Handlers &h) {
    return h.connect == connect && h.message == message && h.subscribe == subscribe && h.log == log &&
           h.publish == publish && h.disconnect == nullptr;
  }
};

TEST(Registration, WritesEverySlotAndKeepsNullsAndMissingSlots) {
  links::GateState state{};
  links::register_handlers(state, kSlots, Set<1>::handlers());
  EXPECT_EQ(connect_slot, &Set<1>::connect);
  EXPECT_EQ(publish_slot, &Set<1>::publish);
  EXPECT_TRUE(Set<1>::is(links::read_registration(state, kSlots)));
  // An empty set is a registration as well: it overwrites the old handlers with null.
  links::register_handlers(state, kSlots, {});
  EXPECT_EQ(connect_slot, nullptr);
  EXPECT_EQ(log_slot, nullptr);
}

TEST(Registration, HostThreadsReRegisteringNeverMixTwoSets) {
  links::GateState state{};
  // Registered before the thread starts, so that even the first read finds a complete set and not
  // the nulls of an earlier test.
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
