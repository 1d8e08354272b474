// Short texts composed on the stack: the start's progress lines, its client
// identifier and its will. Without the heap and without the printf family:
// after an idle while, the first call into vfprintf cost more than the
// whole line it wrote.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace links {

// At most N - 1 characters, always terminated; what does not fit is cut,
// as snprintf cuts.
template <std::size_t N>
class Text {
  static_assert(N > 0, "room for the terminator");

 public:
  Text() { buf_[0] = '\0'; }
  Text &add(const char *text) { return add(text, std::strlen(text)); }
  Text &add(const char *text, std::size_t length) {
    const std::size_t room = N - 1 - size_;
    if (length > room) length = room;
    std::memcpy(buf_ + size_, text, length);
    size_ += length;
    buf_[size_] = '\0';
    return *this;
  }
  // Decimal, as %ld writes it.
  Text &add(long value) {
    char digits[24];
    std::size_t at = sizeof digits;
    unsigned long rest = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
      digits[--at] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    if (value < 0) digits[--at] = '-';
    return add(digits + at, sizeof digits - at);
  }
  // Keeps at most the first `length` characters.
  void cut(std::size_t length) {
    if (length >= size_) return;
    size_ = length;
    buf_[size_] = '\0';
  }
  const char *c_str() const { return buf_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {buf_, size_}; }

 private:
  char buf_[N];
  std::size_t size_ = 0;
};

// One write of the whole line on an unbuffered stream, as fprintf makes it.
template <std::size_t N>
void put_line(std::FILE *stream, const Text<N> &line) {
  std::fwrite(line.c_str(), 1, line.size(), stream);
}

}  // namespace links
