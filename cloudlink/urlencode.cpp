// URLEncode: application/x-www-form-urlencoded bytes, as the WHATWG
// urlencoded byte serializer writes them.
#include <cstdio>

#include "cloudlink.h"
#include "guard.h"

namespace {

bool unchanged(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// `out` holds out_size + 1 bytes: the zero byte may land at out_size.
int URLEncode(const char *text, int text_len, char *out, int out_size) {
  return links::guarded("URLEncode", 0, [&] {
    if (!text || !out || text_len <= 0 || out_size <= 0) return 0;
    // long long: i + 3 must not overflow near INT_MAX.
    long long i = 0;
    for (int n = 0; n < text_len && i < out_size; ++n) {
      unsigned char c = static_cast<unsigned char>(text[n]);
      if (unchanged(c)) {
        out[i++] = static_cast<char>(c);
      } else if (c == ' ') {
        out[i++] = '+';
      } else if (i + 3 < out_size) {
        static const char hex[] = "0123456789ABCDEF";
        out[i++] = '%';
        out[i++] = hex[c >> 4];
        out[i++] = hex[c & 0xF];
      } else {
        return 0;  // what was written stays, unterminated
      }
    }
    out[i] = '\0';
    return static_cast<int>(i);
  });
}
