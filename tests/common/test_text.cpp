// The stack texts of the start's lines, identifier and will, against what
// snprintf writes for the same formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "identity.h"
#include "record.h"
#include "text.h"

namespace {

std::string formatted(const char *format, long value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

TEST(Text, WritesNumbersAsPercentLd) {
  for (long value : {0L, 7L, -7L, 10L, 4294967296L, LONG_MAX, LONG_MIN})
    EXPECT_EQ(links::Text<32>().add("n=").add(value).view(), formatted("n=%ld", value)) << value;
}

// A text that does not fit is cut where snprintf cuts it, numbers included.
TEST(Text, CutsAsSnprintfCuts) {
  const std::string long_text(40, 'x');
  // snprintf(buffer, 8, "%s%ld", "ab", 123456789L) writes "ab12345".
  EXPECT_EQ(links::Text<8>().add("ab").add(123456789L).view(), "ab12345");
  EXPECT_EQ(links::Text<8>().add(long_text.c_str()).view(), long_text.substr(0, 7));
  links::Text<8> full;
  full.add(long_text.c_str()).add("more").add(5L);
  EXPECT_EQ(full.size(), 7u);
  EXPECT_EQ(full.c_str()[7], '\0');
}

TEST(Text, CutKeepsTheFirstCharacters) {
  links::Text<16> text;
  text.add("abcdef");
  text.cut(10);
  EXPECT_EQ(text.view(), "abcdef");
  text.cut(3);
  EXPECT_EQ(text.view(), "abc");
  EXPECT_EQ(text.c_str()[3], '\0');
}

// The will of a gateway id longer than the start allows is still cut at 99
// characters, as the 100-byte buffer it was formatted into cut it.
TEST(Text, WillPayloadIsCutAt99) {
  const std::string id(120, 'g');
  char expected[100];
  std::snprintf(expected, sizeof expected, "{\"cmd\":\"15\",\"gwID\":\"%s\"}", id.c_str());
  EXPECT_EQ(links::will_payload(id.c_str()).view(), expected);
  EXPECT_EQ(links::will_payload(id.c_str()).size(), 99u);
}

// A topic buffer holds the text cut to 99 characters and zeros after it.
TEST(Text, WriteTopicCutsAndClears) {
  for (const std::string &topic : {std::string("gw/will"), std::string(99, 't'), std::string(150, 'u')}) {
    char buffer[100];
    std::memset(buffer, 'z', sizeof buffer);
    links::write_topic(buffer, topic.c_str());
    EXPECT_EQ(std::string(buffer), topic.substr(0, 99));
    for (std::size_t i = std::min<std::size_t>(topic.size(), 99); i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '\0');
  }
}

}  // namespace
