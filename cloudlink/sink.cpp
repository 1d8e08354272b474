// mycallback: the write function of every cloud transfer. It appends each
// chunk to the text already in the caller's zero-filled response buffer of
// 65,537 bytes, so a body split into pieces arrives whole; it keeps no
// state of its own, since hosts register it on their own transfers too.
#include <climits>
#include <cstdint>
#include <cstring>

#include "cloudlink.h"
#include "guard.h"
#include "sink.h"

namespace {

constexpr std::size_t kBodyLimit = CLOUDLINK_RESPONSE_SIZE - 1;

// Staging area of a chunk and its zero byte.
char wr_buf[kBodyLimit + 1];

// A refused chunk: the mark for the host, and 0 so that libcurl ends the
// transfer.
unsigned long refuse_chunk(void *dest) {
  cloudlink::mark_refused(dest);
  return 0;
}

}  // namespace

unsigned long mycallback(void *data, unsigned long size, unsigned long count, void *dest) {
  return links::guarded("mycallback", 0UL, [&]() -> unsigned long {
    if (!dest) return 0;
    if (count != 0 && size > ULONG_MAX / count) return refuse_chunk(dest);
    unsigned long n = size * count;
    if (n == 0) return 0;
    if (!data) return 0;
    char *text = static_cast<char *>(dest);
    std::size_t used = strnlen(text, kBodyLimit);
    if (n > kBodyLimit - used) return refuse_chunk(dest);
    std::memcpy(wr_buf, data, n);
    wr_buf[n] = '\0';
    std::memcpy(text + used, wr_buf, n);
    return n;
  });
}
