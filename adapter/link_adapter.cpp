#include "link_adapter.h"

#include <dlfcn.h>

namespace adapter {

namespace {

const Row kRows[] = {
    {Kind::cloud, "cloud", "libcloudlink.so", "register_collback", "start_client", "data_publish", "subscribe",
     "unsubscribe", "disconnect_server", "setwill", "clearwill", "getserver_info", "ud", "mosq", true, false},
    {Kind::local, "local", "liblocallink.so", "register_collback_local", "start_client_local", "data_publish_local",
     "subscribe_local", "unsubscribe_local", "disconnect_local", nullptr, nullptr, nullptr, "ud_local", "mosq_local",
     true, false},
    {Kind::uart, "uart", "libuartlink.so", "register_collback_uart", "start_client_uart", "publishFromUart",
     "subscribe_uart", "unsubscribe_uart", "disconnect_uart", nullptr, nullptr, nullptr, "ud_uart", "mosq_local",
     false, true},
};

template <typename T>
bool bind_one(void *library, const char *file, const char *name, T &to, std::string &error) {
  if (!name) return true;  // the library has no such export
  void *symbol = dlsym(library, name);
  if (!symbol) {
    error = std::string(file) + " has no " + name;
    return false;
  }
  to = reinterpret_cast<T>(symbol);
  return true;
}

}  // namespace

const Row &row(Kind kind) { return kRows[index(kind)]; }

void Link::register_handlers(const Handlers &h) const {
  if (register6) register6(h.connect, h.message, h.subscribe, h.log, h.disconnect, h.publish);
  if (register5) register5(h.connect, h.message, h.subscribe, h.log, h.publish);
}

int Link::start(StartArgs &args) const {
  switch (kind) {
    case Kind::cloud: return start_cloud(args.server_info, args.will, args.gwid);
    case Kind::local: return start_local(0, args.gwid, args.host, 0, 0, args.digest);
    case Kind::uart: return start_uart(args.gwid, args.host);
  }
  return -1;
}

mosquitto *Link::client() const { return __atomic_load_n(handle, __ATOMIC_SEQ_CST); }

// Both record forms begin with the topic list and the QoS.
const char *request_topic(Kind kind, void *record) {
  if (row(kind).short_record) {
    auto *ud = static_cast<userdata_short *>(record);
    return ud->topics && ud->topic_count > 0 ? ud->topics[0] : nullptr;
  }
  auto *ud = static_cast<userdata *>(record);
  return ud->topics && ud->topic_count > 0 ? ud->topics[0] : nullptr;
}

int32_t *topic_qos(Kind kind, void *record) {
  if (row(kind).short_record) return &static_cast<userdata_short *>(record)->topic_qos;
  return &static_cast<userdata *>(record)->topic_qos;
}

bool bind(Kind kind, void *library, Link &link, std::string &error) {
  const Row &r = row(kind);
  Link bound;
  bound.kind = kind;
  const char *f = r.file;
  bool ok = (r.has_disconnect_slot ? bind_one(library, f, r.register_handlers, bound.register6, error)
                                   : bind_one(library, f, r.register_handlers, bound.register5, error));
  switch (kind) {
    case Kind::cloud: ok = ok && bind_one(library, f, r.start, bound.start_cloud, error); break;
    case Kind::local: ok = ok && bind_one(library, f, r.start, bound.start_local, error); break;
    case Kind::uart: ok = ok && bind_one(library, f, r.start, bound.start_uart, error); break;
  }
  ok = ok && bind_one(library, f, r.publish, bound.publish, error) &&
       bind_one(library, f, r.subscribe, bound.subscribe, error) &&
       bind_one(library, f, r.unsubscribe, bound.unsubscribe, error) &&
       bind_one(library, f, r.disconnect, bound.disconnect, error) &&
       bind_one(library, f, r.setwill, bound.setwill, error) &&
       bind_one(library, f, r.clearwill, bound.clearwill, error) &&
       bind_one(library, f, r.getserver_info, bound.getserver_info, error) &&
       bind_one(library, f, r.record, bound.record, error) && bind_one(library, f, r.handle, bound.handle, error);
  if (ok) link = bound;
  return ok;
}

bool load(Kind kind, const std::string &path, Link &link, std::string &error) {
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    error = "cannot load " + path + ": " + dlerror();
    return false;
  }
  return bind(kind, library, link, error);
}

}  // namespace adapter
