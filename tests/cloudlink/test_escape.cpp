// The escaping of outside text inside one result line.
#include <gtest/gtest.h>

#include <string>

#include "escape.h"

namespace {

struct Case {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
  // underscores.
  const char *name;
  // A std::string rather than a C pointer, so that a zero byte can sit inside the text.
  std::string text;
  std::string shown;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the object's
// raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class EscapeForLine : public ::testing::TestWithParam<Case> {};

TEST_P(EscapeForLine, LeavesOneLine) {
  const Case &c = GetParam();
  EXPECT_EQ(cloudlink::escape_for_line(c.text), c.shown);
}

// The literal is split after \x1f because a hex escape would swallow the following b as another
// digit. The Zero case passes length 3, or the string would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Paths, EscapeForLine,
    ::testing::Values(Case{"Plain", "/data/fw-1.2.bin", "/data/fw-1.2.bin"}, Case{"Empty", "", ""},
                      Case{"Newline", "/tmp/a\nHTTP Request failure status code:200", "/tmp/a\\nHTTP Request failure status code:200"},
                      Case{"CarriageReturn", "a\rb", "a\\rb"}, Case{"Tab", "a\tb", "a\\tb"},
                      Case{"Backslash", "a\\nb", "a\\\\nb"}, Case{"OtherControls", std::string("a\x01\x1b\x1f" "b"), "a\\x01\\x1b\\x1fb"},
                      Case{"Delete", "a\x7f", "a\\x7f"}, Case{"Zero", std::string("a\0b", 3), "a\\x00b"},
                      Case{"Utf8StaysAsItIs", "/tmp/\xc3\xa4pfel.bin", "/tmp/\xc3\xa4pfel.bin"},
                      Case{"Space", "my file.bin", "my file.bin"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
