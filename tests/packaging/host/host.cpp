// A small host built against the installed headers and libraries: it calls
// into each library through the installed declarations and checks what
// comes back, so a header that no longer matches an exported symbol or
// record fails here. Prints the folder each library was loaded from.
#include <dlfcn.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cloudlink.h"
#include "locallink.h"
#include "uartlink.h"

namespace {

int failures = 0;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

void on_connect(mosquitto *, void *, int) {}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}
void on_disconnect(mosquitto *, void *, int) {}
void on_publish(mosquitto *, void *, int) {}

// Looked up by name: the address of a function taken in the program may be
// the program's own PLT entry, not the library's code.
void print_origin(const char *library, const char *function) {
  Dl_info info{};
  void *symbol = dlsym(RTLD_DEFAULT, function);
  if (symbol && dladdr(symbol, &info) && info.dli_fname) std::printf("%s from %s\n", library, info.dli_fname);
  else check(false, function);
}

}  // namespace

int main() {
  // C++ names: the declarations must carry the exported argument types.
  char out[16] = {};
  check(URLEncode("a b*", 4, out, sizeof out - 1) == 4 && std::strcmp(out, "a+b*") == 0, "URLEncode");

  mqttsinfo info{};
  std::strcpy(info.gwid, "GW0001");
  std::string document =
      R"({"resultCode":"0","data":{"deviceKey":"DK1","mqsUrl":{"port":"1883","host":"broker.example"}},)"
      R"("mqsUrl":{"qos":1}})";
  check(get_digest(&info, document) == 0, "get_digest result");
  check(std::strcmp(info.domain, "broker.example") == 0 && std::strcmp(info.devicekey, "DK1") == 0 &&
            info.port == 1883 && info.qos == 1 && std::strcmp(info.gwid, "GW0001") == 0,
        "get_digest record");

  // Exported slots and handles, read through the installed declarations.
  register_collback(on_connect, on_message, on_subscribe, on_log, on_disconnect, on_publish);
  check(my_connect_callback == on_connect && my_log_callback == on_log && my_publish_callback == on_publish,
        "cloudlink slots");
  register_collback_local(on_connect, on_message, on_subscribe, on_log, on_disconnect, nullptr);
  check(my_message_callback_local == on_message && my_disconnect_callback_local == on_disconnect &&
            my_publish_callback_local == nullptr,
        "locallink slots");
  register_collback_uart(on_connect, on_message, on_subscribe, on_log, on_publish);
  check(my_publish_callback_uart == on_publish, "uartlink slot");

  // No connection runs: the operations refuse without a client.
  check(mosq == nullptr && mosq_local == nullptr, "handles are null");
  check(data_publish("x", nullptr) == -1, "data_publish without a client");
  check(disconnect_server() == MOSQ_ERR_INVAL, "disconnect_server without a client");
  check(data_publish_local("x", "t") == -1, "data_publish_local without a client");
  check(publishFromUart("x", "t") == -1, "publishFromUart without a client");
  check(ud.topics == nullptr && ud_local.topics == nullptr && ud_uart.topics == nullptr, "records are idle");

  print_origin("cloudlink", "start_client");
  print_origin("locallink", "start_client_local");
  print_origin("uartlink", "start_client_uart");
  if (failures) return 1;
  std::printf("host ok\n");
  return 0;
}
