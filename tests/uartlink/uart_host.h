// The UART link as a host process reaches it: loaded with dlopen into the
// global scope and called through its dynamic symbols. The test program
// refers to none of its symbols, so the library is not loaded at start-up
// and a test can load locallink before it.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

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

struct UartLink {
  explicit UartLink(void *handle)
      : register_collback(symbol<decltype(register_collback)>(handle, "register_collback_uart")),
        start(symbol<decltype(start)>(handle, "start_client_uart")),
        publish(symbol<decltype(publish)>(handle, "publishFromUart")),
        subscribe(symbol<decltype(subscribe)>(handle, "subscribe_uart")),
        unsubscribe(symbol<decltype(unsubscribe)>(handle, "unsubscribe_uart")),
        disconnect(symbol<decltype(disconnect)>(handle, "disconnect_uart")),
        mosq_local(symbol<mosquitto **>(handle, "mosq_local")),
        ud(symbol<userdata_short *>(handle, "ud_uart")) {}

  mosquitto *client() const { return __atomic_load_n(mosq_local, __ATOMIC_SEQ_CST); }

  void (*register_collback)(connect_handler, message_handler, subscribe_handler, log_handler, publish_handler);
  int (*start)(const char *, const char *);
  int (*publish)(const char *, const char *);
  int (*subscribe)(const char *, int);
  int (*unsubscribe)(const char *);
  int (*disconnect)();
  mosquitto **mosq_local;  // this library's own definition
  userdata_short *ud;
};

}  // namespace uart_test
