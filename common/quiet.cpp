/*
 * Prints set-up errors unless the host's flag is set, reading it atomically for each message.
 */
#include "quiet.h"

#include <cstdarg>
#include <cstdio>

namespace links {

bool is_quiet(const uint8_t *quiet) { return __atomic_load_n(quiet, __ATOMIC_RELAXED) != 0; }

void quiet_error(const uint8_t *quiet, const char *format, ...) {
  if (is_quiet(quiet)) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace links
