// A host of the local links alone, built where neither libcurl's nor
// jsoncpp's development files are installed: the headers of the local
// links must not need them. Prints the file each library was loaded from.
#include <dlfcn.h>
#include <mosquitto.h>

#include <cstdio>

#include "locallink.h"
#include "uartlink.h"

namespace {

void on_connect(mosquitto *, void *, int) {}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

bool origin(const char *library, const char *function) {
  Dl_info info{};
  void *symbol = dlsym(RTLD_DEFAULT, function);
  if (!symbol || !dladdr(symbol, &info) || !info.dli_fname) return false;
  std::printf("%s from %s\n", library, info.dli_fname);
  return true;
}

}  // namespace

int main() {
  register_collback_local(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
  bool ok = my_connect_callback_local == on_connect && data_publish_local("x", "t") == -1 &&
            publishFromUart("x", "t") == -1 && ud_local.topics == nullptr;
  ok = origin("locallink", "start_client_local") && origin("uartlink", "start_client_uart") && ok;
  if (!ok) {
    std::fprintf(stderr, "FAIL: the local links through the installed headers\n");
    return 1;
  }
  std::printf("host ok\n");
  return 0;
}
