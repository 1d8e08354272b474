/*
 * Decides whether a start may go ahead, from its handlers and its text arguments, and sets the
 * process's signal handling on the way.
 */
#include "start_checks.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace links {

void ignore_signals() {
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

bool start_allowed(const Handlers &h) {
  ignore_signals();
  if (h.connect && h.message && h.subscribe && h.log) return true;
  std::puts("please call the register_collback function first.");
  std::fflush(stdout);
  return false;
}

bool text_argument_ok(const char *function, const char *what, const char *text, std::size_t max) {
  if (!text) {
    std::fprintf(stderr, "%s: refused: the %s is missing (null).\n", function, what);
    return false;
  }
  // The bound of max + 1 tells too long from just fitting: with max 99, 99 characters pass and 100
  // are refused.
  if (strnlen(text, max + 1) > max) {
    std::fprintf(stderr, "%s: refused: the %s is longer than %zu characters.\n", function, what, max);
    return false;
  }
  return true;
}

}  // namespace links
