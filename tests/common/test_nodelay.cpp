// The form of the Nagle setting, and the rule that lets Nagle coalesce
// while a link stands full.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "nodelay.h"

namespace {

// Checks that parse_nodelay tells a setting that is absent from one that is malformed: both yield
// no value, and only the valid flag separates them.
struct Form {
  const char *name;
  const char *text;
  std::optional<bool> value;
  bool valid;
};

class NodelayForm : public ::testing::TestWithParam<Form> {};

// The flag starts out false, so the four valid forms pass only if parse_nodelay sets it. It is
// read in a second statement, after the call has filled it.
TEST_P(NodelayForm, Parses) {
  bool valid = false;
  EXPECT_EQ(links::parse_nodelay(GetParam().text, valid), GetParam().value);
  EXPECT_EQ(valid, GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Nodelay, NodelayForm,
                         ::testing::Values(Form{"Unset", nullptr, std::nullopt, true},
                                           Form{"Empty", "", std::nullopt, true}, Form{"One", "1", true, true},
                                           Form{"Zero", "0", false, true},
                                           Form{"LeadingZero", "01", std::nullopt, false},
                                           Form{"Word", "true", std::nullopt, false},
                                           Form{"LeadingBlank", " 1", std::nullopt, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Readings as TCP_INFO gave them over the test network: microseconds of
// smoothed and smallest round trip, segments in flight.
struct Reading {
  const char *name;
  bool coalescing;
  links::LinkReading link;
  bool wanted;
};

class NagleRule : public ::testing::TestWithParam<Reading> {};

TEST_P(NagleRule, Decides) {
  EXPECT_EQ(links::nagle_wanted(GetParam().coalescing, GetParam().link), GetParam().wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Nodelay, NagleRule,
    ::testing::Values(
        // 64 kbit/s, 50 messages a second: the round trip grows from 40 ms.
        Reading{"SlowLinkStandingFull", false, {244'000, 40'000, 9}, true},
        Reading{"SlowLinkAtThreeTimes", false, {120'000, 40'000, 4}, true},
        Reading{"SlowLinkStillFilling", false, {119'999, 40'000, 4}, false},
        // 300 +- 50 ms of delay: within 1.4 of the smallest.
        Reading{"LongPathWithJitter", false, {350'000, 250'000, 3}, false},
        Reading{"LongPathAtRest", false, {300'000, 300'000, 1}, false},
        // A fast wire: a delayed ACK is many times its round trip, and
        // still small.
        Reading{"FastWireDelayedAck", false, {40'000, 50, 1}, false},
        Reading{"FastWireJustOverTheMargin", false, {70'000, 10'000, 1}, true},
        Reading{"FastWireJustUnderTheMargin", false, {69'999, 10'000, 1}, false},
        Reading{"FullButNothingInFlight", false, {244'000, 40'000, 0}, false},
        Reading{"NoRoundTripYet", false, {0, 0, 0}, false},
        Reading{"NoSmallestYet", false, {200'000, 0, 2}, false},
        // Coalescing: it goes on while the link is still above the
        // smallest and something is in flight.
        Reading{"CoalescingStillFull", true, {150'000, 40'000, 5}, true},
        Reading{"CoalescingBelowTheEntry", true, {90'000, 40'000, 2}, true},
        Reading{"CoalescingNothingInFlight", true, {150'000, 40'000, 0}, false},
        Reading{"CoalescingBackNearTheSmallest", true, {59'999, 40'000, 2}, false},
        Reading{"CoalescingAtHalfAgain", true, {60'000, 40'000, 2}, true},
        Reading{"CoalescingNoReading", true, {0, 0, 0}, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
