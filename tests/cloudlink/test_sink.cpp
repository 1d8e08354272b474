// The response sink, called directly the way libcurl calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cloudlink.h"
#include "response_buffer.h"

namespace {

constexpr std::size_t kLimit = 65536;

using testing_support::ResponseBuffer;

unsigned long deliver(ResponseBuffer &buffer, std::string chunk) {
  return mycallback(chunk.data(), 1, chunk.size(), buffer.data());
}

struct Case {
  const char *name;
  std::vector<std::size_t> chunks;  // lengths delivered in turn
  std::size_t taken;                // how many of them are taken
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Chunks : public ::testing::TestWithParam<Case> {};

// Taken chunks stand one after the other; the first refused one leaves the
// integer 1 in the first four bytes and the rest of the text as it was.
TEST_P(Chunks, AppendUpToTheTotalLimit) {
  const Case &c = GetParam();
  ResponseBuffer buffer;
  std::string expected;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    std::string chunk(c.chunks[i], static_cast<char>('a' + i));
    const unsigned long result = deliver(buffer, chunk);
    if (i < c.taken) {
      EXPECT_EQ(result, chunk.size()) << "chunk " << i;
      expected += chunk;
    } else {
      EXPECT_EQ(result, 0u) << "chunk " << i;
    }
  }
  if (c.taken == c.chunks.size()) {
    EXPECT_EQ(buffer.text(), expected);
  } else {
    EXPECT_EQ(buffer.first_int(), 1);
    if (expected.size() > 4) {
      EXPECT_EQ(std::string(buffer.data() + 4, expected.size() - 4), expected.substr(4));
    }
    EXPECT_EQ(buffer.bytes[std::max<std::size_t>(expected.size(), 4)], '\0');
  }
  EXPECT_TRUE(buffer.guard_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Sink, Chunks,
    ::testing::Values(Case{"OneChunkAtTheLimit", {kLimit}, 1}, Case{"OneChunkPastTheLimit", {kLimit + 1}, 0},
                      Case{"PiecesOfALibcurlBody", {16384, 16384, 7232}, 3},
                      Case{"PiecesFillingTheLimit", {16384, 16384, 16384, 16384}, 4},
                      Case{"PieceCrossingTheLimit", {16384, 16384, 16384, 16384, 1}, 4},
                      Case{"PieceBeyondWhatIsLeft", {60000, 6000}, 1}, Case{"SmallPieces", {3, 1, 5}, 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Sink, LengthIsSizeTimesCount) {
  ResponseBuffer buffer;
  const char data[] = "abcdef";
  EXPECT_EQ(mycallback(const_cast<char *>(data), 2, 3, buffer.data()), 6u);
  EXPECT_EQ(buffer.text(), "abcdef");
  // A product beyond the range of unsigned long is refused, not wrapped.
  EXPECT_EQ(mycallback(const_cast<char *>(data), 1UL << 33, 1UL << 33, buffer.data()), 0u);
  EXPECT_EQ(buffer.first_int(), 1);
}

TEST(Sink, NullDestinationIsRefused) {
  char data[] = "abc";
  EXPECT_EQ(mycallback(data, 1, 3, nullptr), 0u);
}

}  // namespace
