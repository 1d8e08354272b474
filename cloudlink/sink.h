// The response sink's contract beyond its exported signature.
#pragma once

#include <cstdint>
#include <cstring>

namespace cloudlink {

// The mark the host finds in a response buffer whose body was refused: the
// integer 1 in its first four bytes, in the machine's byte order.
inline void mark_refused(void *dest) {
  const int32_t one = 1;
  std::memcpy(dest, &one, sizeof one);
}

}  // namespace cloudlink
