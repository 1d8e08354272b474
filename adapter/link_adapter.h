// One link library as a host reaches it: a table of its exported
// operations, bound either from the symbols a program links or with dlopen,
// and the few calls whose form differs between the libraries (registration,
// start) made uniform. gateway-host, the tests and the benchmarks share it.
//
// The three rows differ where the libraries do: only cloudlink has a will
// to set and clear and fetches a server-info document before a start;
// uartlink has no disconnect handler slot and a short record.
#pragma once

#include <cstdint>
#include <string>

#include "records.h"

namespace adapter {

enum class Kind { cloud, local, uart };
constexpr Kind kKinds[] = {Kind::cloud, Kind::local, Kind::uart};
constexpr int index(Kind kind) { return static_cast<int>(kind); }

// The host's handlers as one registration; a library without a slot for
// one (uartlink: disconnect) never sees it.
struct Handlers {
  connect_handler connect = nullptr;
  message_handler message = nullptr;
  subscribe_handler subscribe = nullptr;
  log_handler log = nullptr;
  disconnect_handler disconnect = nullptr;
  publish_handler publish = nullptr;
};

// What a start takes; each library reads its part. The texts stay the
// caller's: uartlink reads `gwid` and `host` again at every cycle.
struct StartArgs {
  const char *gwid = nullptr;
  const char *host = nullptr;  // local, uart: the broker's host
  std::string server_info;     // cloud: the server-info document
  std::string will;            // cloud: the will payload
  std::string digest;          // local: assigned by the start
};

// The exported names of one library.
struct Row {
  Kind kind;
  const char *name;  // "cloud", the prefix of a host's lines
  const char *file;  // "libcloudlink.so"
  const char *register_handlers, *start, *publish, *subscribe, *unsubscribe, *disconnect;
  const char *setwill, *clearwill, *getserver_info;  // null where the library has none
  const char *record, *handle;
  bool has_disconnect_slot;
  bool short_record;  // userdata_short rather than userdata
};
const Row &row(Kind kind);

// One library's operations, as it declares them. Only the pointers of the
// library's own form are set (one register and one start function).
struct Link {
  Kind kind = Kind::cloud;
  void (*register6)(connect_handler, message_handler, subscribe_handler, log_handler, disconnect_handler,
                    publish_handler) = nullptr;
  void (*register5)(connect_handler, message_handler, subscribe_handler, log_handler, publish_handler) = nullptr;
  int (*start_cloud)(std::string &, std::string &, const char *) = nullptr;
  int (*start_local)(intptr_t, const char *, const char *, intptr_t, intptr_t, std::string &) = nullptr;
  int (*start_uart)(const char *, const char *) = nullptr;
  int (*publish)(const char *payload, const char *topic) = nullptr;
  int (*subscribe)(const char *topic, int qos) = nullptr;
  int (*unsubscribe)(const char *topic) = nullptr;
  int (*setwill)(const char *topic, const void *payload, int length) = nullptr;
  int (*clearwill)() = nullptr;
  int (*disconnect)() = nullptr;
  int (*getserver_info)(const char *url, char *params, char *response) = nullptr;
  void *record = nullptr;           // ud, ud_local or ud_uart
  mosquitto **handle = nullptr;     // mosq or mosq_local (this library's definition)

  const Row &row() const { return adapter::row(kind); }
  const char *name() const { return row().name; }
  // Stores the handlers in the library's own registration form.
  void register_handlers(const Handlers &handlers) const;
  // The library's start function on the calling thread, with its arguments.
  int start(StartArgs &args) const;
  // The library's client, read atomically as the library writes it.
  mosquitto *client() const;
  userdata *full_record() const { return static_cast<userdata *>(record); }
  userdata_short *short_record() const { return static_cast<userdata_short *>(record); }
};

// The request topic of a record of `kind` (topics[0]), null while it has
// none; and its publish QoS field, which every publish reads.
const char *request_topic(Kind kind, void *record);
int32_t *topic_qos(Kind kind, void *record);

// Opens the library at `path` into the global scope (RTLD_NOW: every
// symbol now; RTLD_GLOBAL: the local links reach their shared objects
// through it) and binds the row's exports. False with one line in `error`
// ("cannot load <path>: ...", "<file> has no <symbol>").
bool load(Kind kind, const std::string &path, Link &link, std::string &error);
// As load(), for a library already opened.
bool bind(Kind kind, void *library, Link &link, std::string &error);

}  // namespace adapter
