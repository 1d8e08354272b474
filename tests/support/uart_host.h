// The UART link as a host process reaches it: loaded with dlopen into the
// global scope and called through its dynamic symbols. The test program
// refers to none of its symbols, so the library is not loaded at start-up
// and a test can load locallink before it.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "link_adapter.h"
#include "records.h"

namespace uart_test {

constexpr const char *kUartlinkPath = LINKS_BINARY_DIR "/uartlink/libuartlink.so";
constexpr const char *kLocallinkPath = LINKS_BINARY_DIR "/locallink/liblocallink.so";

inline void *open_library(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
  return handle;
}

template <class T>
T symbol(void *handle, const char *name) {
  void *address = dlsym(handle, name);
  if (!address) throw std::runtime_error(std::string("missing symbol ") + name);
  return reinterpret_cast<T>(address);
}

// A library's table from its dynamic symbols (see adapter/link_adapter.h).
inline adapter::Link bound_link(adapter::Kind kind, void *handle) {
  adapter::Link link;
  std::string error;
  if (!adapter::bind(kind, handle, link, error)) throw std::runtime_error(error);
  return link;
}

// The UART link's operations; `handle` is this library's own mosq_local.
using UartLink = adapter::Link;
inline UartLink uart_link(void *handle) { return bound_link(adapter::Kind::uart, handle); }

}  // namespace uart_test
