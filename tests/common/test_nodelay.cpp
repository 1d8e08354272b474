// The form of the Nagle setting.
#include <gtest/gtest.h>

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

}  // namespace
