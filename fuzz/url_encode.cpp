// Arbitrary bytes and limits: URLEncode never writes past out_size + 1
// bytes (the output area lives on the heap, exactly that long), and a
// success ends with a zero byte at the returned length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cloudlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  int16_t out_size, text_len;
  std::memcpy(&out_size, data, 2);
  std::memcpy(&text_len, data + 2, 2);
  data += 4;
  size -= 4;
  // The input area holds text_len bytes, as the caller promises.
  if (text_len > 0 && static_cast<std::size_t>(text_len) > size) text_len = static_cast<int16_t>(size);
  std::vector<char> text(data, data + size);
  std::vector<char> out(out_size > 0 ? static_cast<std::size_t>(out_size) + 1 : 1, '\x7f');
  int written = URLEncode(text.empty() ? nullptr : text.data(), text_len, out.data(), out_size);
  if (written < 0 || (out_size > 0 && written > out_size)) std::abort();
  if (written > 0 && out[static_cast<std::size_t>(written)] != '\0') std::abort();
  if ((text_len <= 0 || out_size <= 0) && (written != 0 || out[0] != '\x7f')) std::abort();
  return 0;
}
