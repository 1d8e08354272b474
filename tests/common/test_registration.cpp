// The handler slots as one registration: a start reads the slots of one
// registration, never a mix of two, whatever the host registers meanwhile.

#include <gtest/gtest.h>

#include "registration_sets.h"

namespace {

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

}  // namespace
