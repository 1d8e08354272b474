/*
 * Copies text byte by byte into a new string, replacing control bytes and backslashes with visible
 * escapes.
 */
#include "escape.h"

#include <cstdio>

namespace cloudlink {

std::string escape_for_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, because where char is signed UTF-8 bytes would be negative and pass the test for
    // control bytes below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char code[5];
          std::snprintf(code, sizeof code, "\\x%02x", byte);
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace cloudlink
