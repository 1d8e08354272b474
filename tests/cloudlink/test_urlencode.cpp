// URLEncode, byte for byte, with its output limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloudlink.h"

namespace {

// Checks URLEncode by its return value and by the bytes it leaves in the output area. The table
// covers the encoding and the behaviour around the output limit, with a filled area that reveals
// stray writes. The plain tests add refused arguments and a sweep over all 256 byte values against
// a rule written out in the test.
struct Case {
  const char *name;
  std::string input;
  int out_size;
  int result;
  std::string written;  // the bytes written, including a zero byte if any
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Encoding : public ::testing::TestWithParam<Case> {};

// The area is filled with '#' beforehand, so both what is written and where
// writing stops show.
TEST_P(Encoding, WritesExactlyTheseBytes) {
  const Case &c = GetParam();
  // Eight bytes more than the limit, so a write just past it changes a '#' and stays inside the
  // string.
  std::string out(c.out_size + 8, '#');
  EXPECT_EQ(URLEncode(c.input.data(), static_cast<int>(c.input.size()), out.data(), c.out_size), c.result);
  EXPECT_EQ(out.substr(0, c.written.size()), c.written);
  EXPECT_EQ(out.substr(c.written.size()), std::string(out.size() - c.written.size(), '#'));
}

using namespace std::string_literals;

// The s suffix keeps the zero byte in the expected text. At limit 3 "!" is refused, as "%21" must
// leave a byte free; at 4 it fits. A refusal returns 0 but leaves earlier output: "ab!" at 4
// leaves "ab" without a zero byte. With letters the zero byte may land at index out_size, so the
// area needs out_size + 1 bytes.
INSTANTIATE_TEST_SUITE_P(
    URLEncode, Encoding,
    ::testing::Values(
        Case{"SpaceAndStar", "a b*", 16, 4, "a+b*\0"s}, Case{"Tilde", "Zz9~", 16, 6, "Zz9%7E\0"s},
        Case{"HighByte", "\xE4", 16, 3, "%E4\0"s}, Case{"ZeroByte", "\0"s, 16, 3, "%00\0"s},
        Case{"KeptPunctuation", "-._*", 16, 4, "-._*\0"s},
        Case{"EscapedPunctuation", "/?&=+%", 32, 18, "%2F%3F%26%3D%2B%25\0"s},
        Case{"ControlAndTopByte", "\n\xFF", 16, 6, "%0A%FF\0"s},
        Case{"LimitReachedByLetters", "abcd", 3, 3, "abc\0"s},
        Case{"TripleWithoutFreeByte", "ab!", 4, 0, "ab"},
        Case{"TripleWithOneFreeByte", "ab!", 6, 5, "ab%21\0"s},
        Case{"TripleExactlyAtLimit", "!", 3, 0, ""}, Case{"TripleBelowLimit", "!", 4, 3, "%21\0"s},
        Case{"ZeroByteLandsAtLimit", "ab", 2, 2, "ab\0"s}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(URLEncode, RefusesMissingAreasAndLengthsWithoutWriting) {
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(URLEncode("abc", 0, out, 7), 0);
  EXPECT_EQ(URLEncode("abc", -1, out, 7), 0);
  EXPECT_EQ(URLEncode("abc", 3, out, 0), 0);
  EXPECT_EQ(URLEncode("abc", 3, out, -5), 0);
  EXPECT_EQ(URLEncode(nullptr, 3, out, 7), 0);
  EXPECT_EQ(URLEncode("abc", 3, nullptr, 7), 0);
  EXPECT_EQ(std::string(out, sizeof out), std::string(8, '#'));
}

// Every byte value against the serializer's rule.
TEST(URLEncode, EveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    const char in = static_cast<char>(b);
    char out[8] = {};
    // strchr also finds the terminating zero, so kept is true for b = 0; the check below sends
    // that value to "%00".
    const bool kept = std::isalnum(b) || std::strchr("*-._", b) != nullptr;
    char expected[8];
    if (b == ' ')
      std::strcpy(expected, "+");
    else if (kept && b != 0)
      std::snprintf(expected, sizeof expected, "%c", b);
    else
      std::snprintf(expected, sizeof expected, "%%%02X", b);
    EXPECT_EQ(URLEncode(&in, 1, out, 7), static_cast<int>(std::strlen(expected))) << b;
    EXPECT_STREQ(out, expected) << b;
  }
}

}  // namespace
