// Arbitrary chunk sequences: the sink never writes past the 65,537-byte
// response buffer, keeps the body a zero-terminated text, and takes a
// chunk whole or refuses it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cloudlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  std::vector<char> response(CLOUDLINK_RESPONSE_SIZE, '\0');
  std::vector<char> chunk;
  // Each chunk: two length bytes (scaled, so chunks reach past 64 KiB),
  // one fill byte.
  while (size >= 3) {
    std::size_t length = (static_cast<std::size_t>(data[0]) << 8 | data[1]) * 2;
    chunk.assign(length, static_cast<char>(data[2] ? data[2] : 'a'));
    data += 3;
    size -= 3;
    unsigned long taken = mycallback(chunk.data(), 1, length, response.data());
    if (taken != 0 && taken != length) std::abort();
    if (!std::memchr(response.data(), '\0', response.size())) std::abort();
  }
  return 0;
}
