// The checks every start makes before it initialises anything.
#pragma once

#include <cstddef>

#include "registration.h"

namespace links {

// Every start ignores SIGCHLD and SIGPIPE for the whole process: a write to
// a closed connection must not kill the host.
void ignore_signals();

// The first steps of every start: the signal settings, which hold even when
// the start is refused, then the test of the four handlers a start needs
// (connect, message, subscribe, log); false after the missing-handler line
// on standard output.
bool start_allowed(const Handlers &handlers);

// False, after one line on standard error, when `text` is null or longer
// than `max` characters. Cutting would speak as another gateway or connect
// somewhere else.
bool text_argument_ok(const char *function, const char *what, const char *text, std::size_t max);

}  // namespace links
