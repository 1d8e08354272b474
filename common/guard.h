// Every exported function runs its body through guarded(): no exception
// leaves a library into the host.
#pragma once

#include <cstdio>
#include <exception>
#include <new>

namespace links {

template <class R, class F>
R guarded(const char *function, R fallback, F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: out of memory\n", function);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: internal error: %s\n", function, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: internal error\n", function);
  }
  return fallback;
}

template <class F>
void guarded_void(const char *function, F &&body) noexcept {
  guarded(function, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace links
