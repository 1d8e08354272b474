// The libraries' exported functions, as gateway-host binds them with dlopen.
#pragma once

#include <cstdint>
#include <string>

#include "records.h"

namespace host {

struct CloudApi {
  void (*register_collback)(connect_handler, message_handler, subscribe_handler, log_handler,
                            disconnect_handler, publish_handler);
  int (*start_client)(std::string &, std::string &, const char *);
  int (*getserver_info)(const char *, char *, char *);
  int (*subscribe)(const char *, int);
  int (*data_publish)(const char *, const char *);
  int (*disconnect_server)();
};

struct LocalApi {
  void (*register_collback_local)(connect_handler, message_handler, subscribe_handler, log_handler,
                                  disconnect_handler, publish_handler);
  int (*start_client_local)(intptr_t, const char *, const char *, intptr_t, intptr_t, std::string &);
  int (*data_publish_local)(const char *, const char *);
  int (*subscribe_local)(const char *, int);
  int (*disconnect_local)();
};

struct UartApi {
  void (*register_collback_uart)(connect_handler, message_handler, subscribe_handler, log_handler,
                                 publish_handler);
  int (*start_client_uart)(const char *, const char *);
  int (*publishFromUart)(const char *, const char *);
  int (*subscribe_uart)(const char *, int);
  int (*disconnect_uart)();
};

// Each loads its library from `lib_dir` (empty: the installed place beside
// the program) and binds its functions; false after a line on stderr.
bool load_cloud(const std::string &lib_dir, CloudApi &api);
bool load_local(const std::string &lib_dir, LocalApi &api);
bool load_uart(const std::string &lib_dir, UartApi &api);

}  // namespace host
