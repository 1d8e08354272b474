/*
 * Loads the link libraries at run time and fills a table of function pointers for each. load()
 * builds the path and opens the library, and bind() looks up one name; the public functions chain
 * these with &&, so the first failure prints its line and ends the chain. The handles are not
 * closed here, so the bound pointers stay valid.
 */
#include "libraries.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>

namespace host {

namespace {

template <typename F>
bool bind(void *library, const char *path, const char *name, F &function) {
  void *symbol = dlsym(library, name);
  if (!symbol) {
    std::fprintf(stderr, "gateway-host: %s has no %s\n", path, name);
    return false;
  }
  // dlsym knows no types: F comes from the struct's field, so a field whose signature differs from
  // the exported function still compiles and goes wrong at the call.
  function = reinterpret_cast<F>(symbol);
  return true;
}

std::string program_dir() {
  char path[PATH_MAX];
  // readlink writes no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string dir(path);
  return dir.substr(0, dir.rfind('/'));
}

void *load(const std::string &lib_dir, const char *file) {
  // The same relative path as between the install's bin and lib folders;
  // the build tree mirrors it.
  std::string dir = lib_dir;
  // An absolute path is used as it stands; a relative one starts at the program's own folder, not
  // the current directory.
  if (dir.empty()) dir = GATEWAY_HOST_LIB_FROM_BIN[0] == '/' ? GATEWAY_HOST_LIB_FROM_BIN
                                                             : program_dir() + "/" GATEWAY_HOST_LIB_FROM_BIN;
  std::string path = dir + "/" + file;
  // RTLD_GLOBAL: the local and UART links reach their objects through the
  // global symbol scope, where the first one loaded defines them.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library) std::fprintf(stderr, "gateway-host: cannot load %s: %s\n", path.c_str(), dlerror());
  return library;
}

}  // namespace

bool load_cloud(const std::string &lib_dir, CloudApi &api) {
  const char *file = "libcloudlink.so";
  void *lib = load(lib_dir, file);
  // A failure part-way leaves the earlier fields set, so the table is complete only when this
  // returns true.
  return lib && bind(lib, file, "register_collback", api.register_collback) &&
         bind(lib, file, "start_client", api.start_client) &&
         bind(lib, file, "getserver_info", api.getserver_info) && bind(lib, file, "subscribe", api.subscribe) &&
         bind(lib, file, "data_publish", api.data_publish) &&
         bind(lib, file, "disconnect_server", api.disconnect_server);
}

bool load_local(const std::string &lib_dir, LocalApi &api) {
  const char *file = "liblocallink.so";
  void *lib = load(lib_dir, file);
  return lib && bind(lib, file, "register_collback_local", api.register_collback_local) &&
         bind(lib, file, "start_client_local", api.start_client_local) &&
         bind(lib, file, "data_publish_local", api.data_publish_local) &&
         bind(lib, file, "subscribe_local", api.subscribe_local) &&
         bind(lib, file, "disconnect_local", api.disconnect_local);
}

bool load_uart(const std::string &lib_dir, UartApi &api) {
  const char *file = "libuartlink.so";
  void *lib = load(lib_dir, file);
  return lib && bind(lib, file, "register_collback_uart", api.register_collback_uart) &&
         bind(lib, file, "start_client_uart", api.start_client_uart) &&
         bind(lib, file, "publishFromUart", api.publishFromUart) &&
         bind(lib, file, "subscribe_uart", api.subscribe_uart) &&
         bind(lib, file, "disconnect_uart", api.disconnect_uart);
}

}  // namespace host
