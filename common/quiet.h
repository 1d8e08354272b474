// The set-up error messages that the record's `quiet` flag silences.
#pragma once

#include <cstdint>

namespace links {

// The host may write the flag from any thread while a connection runs.
bool is_quiet(const uint8_t *quiet);

// Writes the message to standard error unless the flag is set.
void quiet_error(const uint8_t *quiet, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace links
