// A response buffer as hosts pass it to the HTTP requests and to
// mycallback (65,537 zero bytes), with guard bytes after it that show any
// write past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cloudlink.h"

namespace testing_support {

struct ResponseBuffer {
  static constexpr std::size_t kSize = CLOUDLINK_RESPONSE_SIZE;
  static constexpr std::size_t kGuard = 256;
  std::vector<char> bytes = std::vector<char>(kSize + kGuard, '#');
  ResponseBuffer() { std::memset(bytes.data(), 0, kSize); }
  char *data() { return bytes.data(); }
  const char *data() const { return bytes.data(); }
  std::string text() const { return bytes.data(); }
  // The last byte of the buffer is the body's terminator: it stays zero,
  // and nothing after it is written.
  bool guard_intact() const {
    return bytes[kSize - 1] == '\0' && std::string(bytes.data() + kSize, kGuard) == std::string(kGuard, '#');
  }
  int32_t first_int() const {
    int32_t value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
  }
};

}  // namespace testing_support
