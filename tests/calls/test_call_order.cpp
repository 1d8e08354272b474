// Every call that a start makes into libmosquitto, with its arguments, from
// the library's initialisation to its cleanup, against a real broker.
//
// This binary defines the libmosquitto functions that the libraries import
// and exports them (ENABLE_EXPORTS): the libraries take libmosquitto from
// the process, so their calls land here first. Each definition writes one
// line when the call comes from the library under test (libmosquitto's
// calls into itself and this binary's own pass unrecorded), then goes on
// to libmosquitto's own function. Each row runs its start in a child
// process of its own, with the library loaded there, and compares the lines
// with its table exactly: a missing, extra or reordered call fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <mosquitto.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "broker.h"
#include "cloudlink.h"
#include "local_host.h"
#include "loopback.h"
#include "process.h"
#include "records.h"
#include "settings_env.h"

namespace {

// ---------------------------------------------------------------- recorder

struct Mapping {
  // The default range is empty: with begin and end both 0, a < end holds for no address. A lookup
  // that finds nothing therefore makes from_library false for every caller.
  std::uintptr_t begin = 0, end = 0;
  bool holds(const void *address) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    // The range is half open: end is one past the last byte, so an object mapped directly behind
    // this one is not taken for it.
    return a >= begin && a < end;
  }
};

// The loaded object that holds `address`.
Mapping mapping_holding(const void *address) {
  // dladdr names the object but does not give its size, so the name serves as the key for a second
  // walk over the loaded objects, which reads the extent from their program headers.
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return {};
  // The walk takes a plain function pointer, so its lambda can capture nothing; the name goes in
  // and the range comes out through this struct, passed as the data pointer.
  struct Search {
    const char *name;
    Mapping found;
  } search{info.dli_fname, {}};
  dl_iterate_phdr(
      [](dl_phdr_info *object, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        // Returning 0 goes on to the next object, and the 1 further down ends the walk at the
        // match.
        if (!object->dlpi_name || std::strcmp(object->dlpi_name, s->name) != 0) return 0;
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = object->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = object->dlpi_addr + ph.p_vaddr, end = begin + ph.p_memsz;
          // The segments merge into one range from the lowest start to the highest end. Segments
          // at 0x1000-0x3000 and 0x4000-0x5000 above the load address give 0x1000-0x5000, with the
          // gap between them included.
          if (!s->found.begin || begin < s->found.begin) s->found.begin = begin;
          if (end > s->found.end) s->found.end = end;
        }
        return 1;
      },
      &search);
  return search.found;
}

// The host's handlers of the child.
void host_connect(mosquitto *, void *, int);
// These handlers do nothing: they exist for their addresses, by which handler_name tells which
// host handler the library passed on to libmosquitto.
void host_message(mosquitto *, void *, const mosquitto_message *) {}
void host_subscribe(mosquitto *, void *, int, int, const int *) {}
void host_log(mosquitto *, void *, int, const char *) {}
void host_disconnect(mosquitto *, void *, int) {}
void host_publish(mosquitto *, void *, int) {}

// What the child records; set up before its start runs.
struct Recorder {
  // -1 means that recording is off. run_start keeps it so during the set-up and stores the open
  // file just before it calls the start.
  int fd = -1;
  Mapping library;
  // Compared as an address with the obj argument of mosquitto_new and not read through.
  const void *record = nullptr;  // the library's userdata record
  const char *record_name = "";
  // Guards `clients` alone; the other fields are set before the start runs and then just read.
  std::mutex mutex;
  std::vector<const mosquitto *> clients;  // in the order mosquitto_new made them
} recorder;

// `caller` is a return address, so it lies in the code that made the call. The descriptor is
// tested first: whatever the library calls while it is loaded or given its handlers leaves no
// line.
bool from_library(const void *caller) { return recorder.fd >= 0 && recorder.library.holds(caller); }

void write_line(const std::string &line) {
  const std::string text = line + "\n";
  // The line and its newline go out in one write to a file opened for appending, so lines from
  // different threads do not mix. A short write aborts the child instead of leaving a damaged list
  // to compare.
  if (write(recorder.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

// A null pointer prints as a bare null and an empty string as "", so the tables can tell the two
// apart.
std::string quoted(const char *text) { return text ? "\"" + std::string(text) + "\"" : "null"; }
// Payloads carry a length and need no terminator, so exactly `length` bytes are copied. A zero or
// negative length with a non-null pointer prints as "".
std::string quoted(const void *bytes, int length) {
  if (!bytes) return "null";
  return "\"" + std::string(static_cast<const char *>(bytes), length > 0 ? length : 0) + "\"";
}

// C1, C2...: the clients in the order they were made.
std::string client_name(const mosquitto *client) {
  if (!client) return "null";
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (std::size_t i = 0; i < recorder.clients.size(); ++i)
    if (recorder.clients[i] == client) return "C" + std::to_string(i + 1);
  // A client that did not come from a recorded mosquitto_new. No table holds this name, so such a
  // call fails its row.
  return "C?";
}

// "lib": the library's own handler; "host.<event>": one of the host's.
template <class F>
std::string handler_name(F handler) {
  // The handlers have different signatures, so they are compared as plain addresses. The library's
  // range is tested first, then the host's six; "other" at the end matches no table line.
  if (!handler) return "null";
  const void *address = reinterpret_cast<const void *>(handler);
  if (recorder.library.holds(address)) return "lib";
  const struct {
    const void *address;
    const char *name;
  } host[] = {{reinterpret_cast<const void *>(host_connect), "host.connect"},
              {reinterpret_cast<const void *>(host_message), "host.message"},
              {reinterpret_cast<const void *>(host_subscribe), "host.subscribe"},
              {reinterpret_cast<const void *>(host_log), "host.log"},
              {reinterpret_cast<const void *>(host_disconnect), "host.disconnect"},
              {reinterpret_cast<const void *>(host_publish), "host.publish"}};
  for (const auto &h : host)
    if (h.address == address) return h.name;
  return "other";
}

// RTLD_NEXT searches the objects loaded after the one that asks, here the executable, and so finds
// libmosquitto's definition. An ordinary lookup would find this binary's own function again, and
// each forward would call itself without end. A name that is not found aborts, since there is
// nothing to forward to.
template <class F>
F next(const char *name) {
  void *address = dlsym(RTLD_NEXT, name);
  if (!address) std::abort();
  return reinterpret_cast<F>(address);
}

// The separator goes in only once the line has text: "socket" and "C1" give "socket C1", with no
// space at either end.
std::string join(std::initializer_list<std::string> parts) {
  std::string line;
  for (const std::string &part : parts) line += (line.empty() ? "" : " ") + part;
  return line;
}

}  // namespace

// ------------------------------------------------ libmosquitto, as recorded

// Records `line` when the caller is the library, then forwards.
#define FORWARD(name, ...) (next<decltype(&name)>(#name)(__VA_ARGS__))
// This has to be a macro: __builtin_return_address(0) must be taken in the frame of the recorded
// function itself. Inside a helper function it would give an address in this binary, and no call
// would count as the library's. The arguments are formatted only when the line is written.
#define RECORD(...)                                              \
  do {                                                           \
    if (from_library(__builtin_return_address(0))) write_line(join({__VA_ARGS__})); \
  } while (0)

// The functions the libraries import; the test checks that none is missing.
const std::set<std::string> kRecorded = {
    "mosquitto_lib_init", "mosquitto_lib_cleanup", "mosquitto_new", "mosquitto_destroy",
    "mosquitto_threaded_set", "mosquitto_int_option", "mosquitto_will_set", "mosquitto_will_clear",
    "mosquitto_username_pw_set", "mosquitto_tls_psk_set", "mosquitto_log_callback_set",
    "mosquitto_connect_callback_set", "mosquitto_disconnect_callback_set", "mosquitto_message_callback_set",
    "mosquitto_publish_callback_set", "mosquitto_subscribe_callback_set", "mosquitto_connect_bind",
    "mosquitto_loop_forever", "mosquitto_strerror", "mosquitto_disconnect", "mosquitto_publish",
    "mosquitto_subscribe", "mosquitto_unsubscribe", "mosquitto_pub_topic_check", "mosquitto_validate_utf8",
    "mosquitto_socket"};

extern "C" {

int mosquitto_lib_init(void) {
  RECORD("lib_init");
  return FORWARD(mosquitto_lib_init);
}

int mosquitto_lib_cleanup(void) {
  RECORD("lib_cleanup");
  return FORWARD(mosquitto_lib_cleanup);
}

mosquitto *mosquitto_new(const char *id, bool clean_session, void *obj) {
  // Forwarded before it is recorded, unlike the other functions, because the line ends with the
  // client that the call returns.
  mosquitto *client = FORWARD(mosquitto_new, id, clean_session, obj);
  if (client && from_library(__builtin_return_address(0))) {
    // The lock ends with this block, before RECORD: client_name takes the same mutex, which is not
    // recursive, so holding it on would deadlock. A failed call adds no client and its line ends
    // in "-> null".
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.clients.push_back(client);
  }
  RECORD("new", quoted(id), "clean=" + std::to_string(clean_session),
         obj == recorder.record ? std::string(recorder.record_name) : std::string("other"), "->",
         client_name(client));
  return client;
}

void mosquitto_destroy(mosquitto *client) {
  // The name is found by comparing pointers, without reading the client, and the line is written
  // while the client still exists.
  RECORD("destroy", client_name(client));
  FORWARD(mosquitto_destroy, client);
}

int mosquitto_threaded_set(mosquitto *client, bool threaded) {
  RECORD("threaded_set", client_name(client), std::to_string(threaded));
  return FORWARD(mosquitto_threaded_set, client, threaded);
}

int mosquitto_int_option(mosquitto *client, enum mosq_opt_t option, int value) {
  // TCP_NODELAY is the one option spelt out; another would show as its number and so differ from
  // every table line.
  RECORD("int_option", client_name(client),
         option == MOSQ_OPT_TCP_NODELAY ? std::string("TCP_NODELAY") : std::to_string(option),
         std::to_string(value));
  return FORWARD(mosquitto_int_option, client, option, value);
}

int mosquitto_will_set(mosquitto *client, const char *topic, int length, const void *payload, int qos,
                       bool retain) {
  RECORD("will_set", client_name(client), quoted(topic), std::to_string(length), quoted(payload, length),
         "qos=" + std::to_string(qos), "retain=" + std::to_string(retain));
  return FORWARD(mosquitto_will_set, client, topic, length, payload, qos, retain);
}

int mosquitto_will_clear(mosquitto *client) {
  RECORD("will_clear", client_name(client));
  return FORWARD(mosquitto_will_clear, client);
}

int mosquitto_username_pw_set(mosquitto *client, const char *username, const char *password) {
  RECORD("username_pw_set", client_name(client), quoted(username), quoted(password));
  return FORWARD(mosquitto_username_pw_set, client, username, password);
}

int mosquitto_tls_psk_set(mosquitto *client, const char *psk, const char *identity, const char *ciphers) {
  // Null arguments are kept visible: the Cloud row expects null for the ciphers, which leaves the
  // choice to libmosquitto.
  RECORD("tls_psk_set", client_name(client), quoted(psk), quoted(identity), quoted(ciphers));
  return FORWARD(mosquitto_tls_psk_set, client, psk, identity, ciphers);
}

void mosquitto_log_callback_set(mosquitto *client, void (*on_log)(mosquitto *, void *, int, const char *)) {
  RECORD("log_callback_set", client_name(client), handler_name(on_log));
  FORWARD(mosquitto_log_callback_set, client, on_log);
}

void mosquitto_connect_callback_set(mosquitto *client, void (*on_connect)(mosquitto *, void *, int)) {
  RECORD("connect_callback_set", client_name(client), handler_name(on_connect));
  FORWARD(mosquitto_connect_callback_set, client, on_connect);
}

void mosquitto_disconnect_callback_set(mosquitto *client, void (*on_disconnect)(mosquitto *, void *, int)) {
  RECORD("disconnect_callback_set", client_name(client), handler_name(on_disconnect));
  FORWARD(mosquitto_disconnect_callback_set, client, on_disconnect);
}

void mosquitto_message_callback_set(mosquitto *client,
                                    void (*on_message)(mosquitto *, void *, const mosquitto_message *)) {
  RECORD("message_callback_set", client_name(client), handler_name(on_message));
  FORWARD(mosquitto_message_callback_set, client, on_message);
}

void mosquitto_publish_callback_set(mosquitto *client, void (*on_publish)(mosquitto *, void *, int)) {
  RECORD("publish_callback_set", client_name(client), handler_name(on_publish));
  FORWARD(mosquitto_publish_callback_set, client, on_publish);
}

void mosquitto_subscribe_callback_set(mosquitto *client,
                                      void (*on_subscribe)(mosquitto *, void *, int, int, const int *)) {
  RECORD("subscribe_callback_set", client_name(client), handler_name(on_subscribe));
  FORWARD(mosquitto_subscribe_callback_set, client, on_subscribe);
}

int mosquitto_connect_bind(mosquitto *client, const char *host, int port, int keepalive, const char *bind_address) {
  RECORD("connect_bind", client_name(client), quoted(host), std::to_string(port), std::to_string(keepalive),
         quoted(bind_address));
  return FORWARD(mosquitto_connect_bind, client, host, port, keepalive, bind_address);
}

int mosquitto_loop_forever(mosquitto *client, int timeout, int max_packets) {
  // The line must come before the forward, because the call returns only when the loop ends. Calls
  // made from handlers inside the loop, such as "socket C1" and "disconnect C1", then follow it in
  // the file.
  RECORD("loop_forever", client_name(client), std::to_string(timeout), std::to_string(max_packets));
  return FORWARD(mosquitto_loop_forever, client, timeout, max_packets);
}

int mosquitto_socket(mosquitto *client) {
  RECORD("socket", client_name(client));
  return FORWARD(mosquitto_socket, client);
}

const char *mosquitto_strerror(int code) {
  // No table holds a strerror line, so a run in which the library asks for an error text fails its
  // row even if the start gives 0.
  RECORD("strerror", std::to_string(code));
  return FORWARD(mosquitto_strerror, code);
}

int mosquitto_disconnect(mosquitto *client) {
  RECORD("disconnect", client_name(client));
  return FORWARD(mosquitto_disconnect, client);
}

int mosquitto_publish(mosquitto *client, int *mid, const char *topic, int length, const void *payload, int qos,
                      bool retain) {
  RECORD("publish", client_name(client), quoted(topic), std::to_string(length), quoted(payload, length),
         "qos=" + std::to_string(qos), "retain=" + std::to_string(retain));
  return FORWARD(mosquitto_publish, client, mid, topic, length, payload, qos, retain);
}

int mosquitto_subscribe(mosquitto *client, int *mid, const char *filter, int qos) {
  RECORD("subscribe", client_name(client), quoted(filter), "qos=" + std::to_string(qos));
  return FORWARD(mosquitto_subscribe, client, mid, filter, qos);
}

int mosquitto_unsubscribe(mosquitto *client, int *mid, const char *filter) {
  RECORD("unsubscribe", client_name(client), quoted(filter));
  return FORWARD(mosquitto_unsubscribe, client, mid, filter);
}

int mosquitto_pub_topic_check(const char *topic) {
  RECORD("pub_topic_check", quoted(topic));
  return FORWARD(mosquitto_pub_topic_check, topic);
}

int mosquitto_validate_utf8(const char *text, int length) {
  // The text is printed by its length, as it need not be terminated there.
  RECORD("validate_utf8", quoted(text, length), std::to_string(length));
  return FORWARD(mosquitto_validate_utf8, text, length);
}

}  // extern "C"

namespace {

// ------------------------------------------------------------------- rows

using testing_support::Child;
using namespace std::chrono_literals;

// Chooses the branch of run_start and also how the parent ends the child: Cloud and Local are
// awaited, Uart is killed.
enum class Start { Cloud, Local, Uart };

// A line of a row's table. `why` names the documented extra (see
// docs/interface.md, "Calls into libmosquitto") or the test's own step; an
// empty `why` is a call of the start's own sequence.
struct Call {
  // May hold {id}, {host} or {port}, which are known only once the broker and the child run; the
  // test fills them in before it compares.
  std::string line;
  // For the reader of the table: the comparison does not look at it.
  const char *why = "";
};

struct Row {
  const char *name;
  Start start;
  const char *library;  // the local links are loaded in the child
  std::vector<Call> calls;
};
// GoogleTest finds this overload by the type of its argument and prints the row's name in place of
// its raw bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

constexpr const char *kExtraThreaded = "extra: the client is made thread-safe";
constexpr const char *kExtraNodelay = "extra: Nagle's algorithm for the handshake";
constexpr const char *kExtraSocket = "extra: no Nagle from the CONNACK on";
// Also allowed, at each PUBACK the log handler reads on the loop thread:
// "socket C1", for the link's state (Nagle only while the link stands
// full). These runs publish nothing, so no PUBACK and no such line.
constexpr const char *kTestDisconnect = "the host's disconnect, from its connect handler";

// What the library's own handlers stand in front of: the log, connect and
// disconnect events; message, publish and subscribe go straight to the
// host's.
std::vector<Call> local_calls(const char *record, const char *will_topic, bool uart) {
  // The length in the will_set line is computed from the same constant as the text, so the two
  // cannot drift apart.
  const std::string payload = local_test::kWillPayload;
  std::vector<Call> calls = {
      {"lib_init"},
      {std::string("new \"{id}\" clean=1 ") + record + " -> C1"},
      {"threaded_set C1 1", kExtraThreaded},
      {"int_option C1 TCP_NODELAY 0", kExtraNodelay},
      {"log_callback_set C1 lib"},
      {std::string("will_set C1 \"") + will_topic + "\" " + std::to_string(payload.size()) + " \"" + payload +
       "\" qos=0 retain=0"},
      {"connect_callback_set C1 lib"},
  };
  // Both branches expect the same line and differ in the note. The local link is given a
  // disconnect handler by its host, while the UART registration has no parameter for one.
  if (uart)
    calls.push_back({"disconnect_callback_set C1 lib", "extra: the library's own disconnect handler"});
  else
    calls.push_back({"disconnect_callback_set C1 lib"});
  // The port is fixed at 1883 here because these starts are given a host address and no port; the
  // Cloud row has {port}, since its document carries one.
  for (Call call : std::vector<Call>{{"message_callback_set C1 host.message"},
                                     {"publish_callback_set C1 host.publish"},
                                     {"subscribe_callback_set C1 host.subscribe"},
                                     {"connect_bind C1 \"{host}\" 1883 10 null"},
                                     {"loop_forever C1 -1 1"},
                                     {"socket C1", kExtraSocket},
                                     {"disconnect C1", kTestDisconnect},
                                     {"destroy C1"},
                                     {"lib_cleanup"}})
    calls.push_back(call);
  // Makes the UART table 18 lines against the local link's 17. The parent cuts the recording at
  // this same line.
  if (uart) calls.push_back({"lib_init", "the next cycle begins"});
  return calls;
}

// The Cloud row differs from the local ones in order as well as in values: its will is set before
// the log handler, the credentials and the TLS-PSK options come in between, and the will has QoS 1
// and the keepalive is 60 instead of 10.
const std::vector<Row> &rows() {
  static const std::vector<Row> table = {
      {"Cloud",
       Start::Cloud,
       nullptr,
       {
           {"lib_init"},
           {"new \"mosqsub/GW0001\" clean=1 ud -> C1"},
           {"threaded_set C1 1", kExtraThreaded},
           {"int_option C1 TCP_NODELAY 0", kExtraNodelay},
           {"will_set C1 \"kt/dev/gw/GW0001/will\" 4 \"gone\" qos=1 retain=0"},
           {"log_callback_set C1 lib"},
           {"username_pw_set C1 \"gw-user\" \"broker-pass-3141\""},
           {"tls_psk_set C1 \"a1b2c3d4e5f60718\" \"gateway-test\" null"},
           {"connect_callback_set C1 lib"},
           {"disconnect_callback_set C1 lib"},
           {"message_callback_set C1 host.message"},
           {"publish_callback_set C1 host.publish"},
           {"subscribe_callback_set C1 host.subscribe"},
           {"connect_bind C1 \"127.0.0.1\" {port} 60 null"},
           {"loop_forever C1 -1 1"},
           {"socket C1", kExtraSocket},
           {"disconnect C1", kTestDisconnect},
           {"destroy C1"},
           {"lib_cleanup"},
       }},
      {"Local", Start::Local, LOCALLINK_PATH, local_calls("ud_local", "gw/will", false)},
      {"Uart", Start::Uart, UARTLINK_PATH, local_calls("ud_uart", "up/uart/will", true)},
  };
  return table;
}

// ------------------------------------------------------------ the child

int (*disconnect_call)() = nullptr;

void host_connect(mosquitto *, void *, int rc) {
  // The disconnect lets loop_forever return, so that the start goes on to destroy and lib_cleanup.
  // A refused connection is left alone. disconnect_call has to be set before the start, as this
  // runs inside it.
  if (rc == 0) disconnect_call();
}

// T is the full pointer type: void * for a variable, whose address is then the result, or a
// function pointer. The compiler cannot check it against the library, so a changed signature there
// must be changed here by hand.
template <class T>
T symbol(void *library, const char *name) {
  void *address = dlsym(library, name);
  if (!address) {
    std::fprintf(stderr, "missing symbol %s\n", name);
    // Ends the child at once, without running exit handlers. 120 here and 121 and 122 in run_start
    // tell the failed set-up step apart from a result of the start.
    std::_Exit(120);
  }
  return reinterpret_cast<T>(address);
}

// Loads the row's library, records its calls into `path` and runs the
// start; the result is the start's.
int run_start(const Row &row, const std::string &path, const std::string &broker_host, int port) {
  recorder.fd = -1;
  // Kept in a local until the set-up is done, so that the recorder stays off. O_APPEND puts each
  // line at the end of the file while the parent reads it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 121;
  if (row.start == Start::Cloud) {
    // The settings objects live until this block returns, so they are in force during the whole
    // start.
    testing_support::CleanSettings clean;
    testing_support::ScopedSetting psk(cloudlink::kPsk, cloud_test::kPsk);
    testing_support::ScopedSetting identity(cloudlink::kPskIdentity, cloud_test::kPskIdentity);
    // The address of one exported function is enough: the lookup widens it to the whole library,
    // whose calls may come from any function in it.
    recorder.library = mapping_holding(reinterpret_cast<const void *>(&start_client));
    recorder.record = &ud;
    recorder.record_name = "ud";
    disconnect_call = disconnect_server;
    register_collback(host_connect, host_message, host_subscribe, host_log, host_disconnect, host_publish);
    std::string document = cloud_test::document(broker_host, port);
    std::string will = "gone";
    // Recording begins after the handlers are registered, so the first line of the file is the
    // start's own lib_init.
    recorder.fd = fd;
    return start_client(document, will, cloud_test::kGateway);
  }
  testing_support::CleanSettings clean;
  // RTLD_NOW resolves every function at load, so a missing one is reported here and not in the
  // middle of a run. RTLD_LOCAL hides the library's own names from others, but its libmosquitto
  // calls still resolve to this executable first.
  void *library = dlopen(row.library, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "cannot load %s: %s\n", row.library, dlerror());
    return 122;
  }
  // A missing start function gives an empty range here without a message; the symbol call further
  // down then reports its name and ends the child.
  recorder.library = mapping_holding(dlsym(library, row.start == Start::Local ? "start_client_local" : "start_client_uart"));
  if (row.start == Start::Local) {
    // The address of the variable, not its content: the library passes this same address to
    // mosquitto_new, and the line then shows the name instead of "other".
    recorder.record = symbol<void *>(library, "ud_local");
    recorder.record_name = "ud_local";
    disconnect_call = symbol<int (*)()>(library, "disconnect_local");
    symbol<void (*)(connect_handler, message_handler, subscribe_handler, log_handler, disconnect_handler,
                    publish_handler)>(library, "register_collback_local")(
        host_connect, host_message, host_subscribe, host_log, host_disconnect, host_publish);
    std::string digest;
    recorder.fd = fd;
    return symbol<int (*)(intptr_t, const char *, const char *, intptr_t, intptr_t, std::string &)>(
        library, "start_client_local")(0, local_test::kGateway, broker_host.c_str(), 0, 0, digest);
  }
  recorder.record = symbol<void *>(library, "ud_uart");
  recorder.record_name = "ud_uart";
  disconnect_call = symbol<int (*)()>(library, "disconnect_uart");
  // Five handlers here against six for the local link: there is no disconnect handler, so
  // host_disconnect is not passed.
  symbol<void (*)(connect_handler, message_handler, subscribe_handler, log_handler, publish_handler)>(
      library, "register_collback_uart")(host_connect, host_message, host_subscribe, host_log, host_publish);
  recorder.fd = fd;
  return symbol<int (*)(const char *, const char *)>(library, "start_client_uart")(local_test::kGateway,
                                                                                  broker_host.c_str());
}

// --------------------------------------------------------- the parent

std::vector<std::string> lines_of(const std::string &text) {
  // A final newline adds no empty entry: "a\nb\n" gives two lines.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string replaced(std::string text, const std::string &name, const std::string &value) {
  // The search resumes behind the inserted value, so a value that contained the name would not be
  // replaced again and again.
  for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += value.size())
    text.replace(at, name.size(), value);
  return text;
}

// The libmosquitto functions `library` imports.
std::set<std::string> imports_of(const std::string &library) {
  std::set<std::string> names;
  const std::string command = std::string(LINKS_NM) + " -D --undefined-only " + library;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string kind, name;
    // An undefined symbol has no address column, so the first field is its kind and the second its
    // name. A version suffix from '@' on is cut off next; without one, find gives npos and the
    // name stays whole.
    fields >> kind >> name;
    name = name.substr(0, name.find('@'));
    if (name.rfind("mosquitto_", 0) == 0) names.insert(name);
  }
  pclose(pipe);
  return names;
}

class CallOrder : public ::testing::TestWithParam<Row> {};

INSTANTIATE_TEST_SUITE_P(Starts, CallOrder, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(CallOrder, WholeSequenceWithArguments) {
  const Row &row = GetParam();
  // The Cloud row names no library because that one is linked into this binary; its path is needed
  // just to read the imports.
  const std::string library = row.library ? row.library : CLOUDLINK_PATH;
  // Every libmosquitto function the library imports is recorded here, so
  // no call can pass unseen.
  const std::set<std::string> imports = imports_of(library);
  // Without this, an nm that could not run would give an empty set and the loop below would pass
  // having checked nothing.
  ASSERT_FALSE(imports.empty()) << "no libmosquitto imports read from " << library;
  for (const std::string &name : imports) EXPECT_EQ(kRecorded.count(name), 1u) << name << " is not recorded";

  std::unique_ptr<testing_support::Broker> broker;
  std::string host = "127.0.0.1";
  if (row.start == Start::Cloud) {
    broker = cloud_test::cloud_broker(host);
  } else {
    // The local links connect to port 1883 whatever the test wants, so a loopback address with
    // that port free is looked for, instead of a free port.
    host = testing_support::free_loopback_address(1883);
    broker = local_test::local_broker(host);
  }
  // Declared before the child and so destroyed after it: the directory outlasts the process that
  // writes into it. The same holds for the broker.
  testing_support::TempDir dir;
  const std::string path = dir.file("calls");
  const int port = broker->port();
  Child child([&] { return run_start(row, path, host, port); });
  const pid_t child_pid = child.pid();  // the client id holds it
  auto recorded = [&] { return testing_support::read_file(path); };

  if (row.start == Start::Uart) {
    // The UART link never returns: it connects again after its wait. The
    // next cycle's first call ends the comparison.
    EXPECT_TRUE(testing_support::poll_until([&] { return testing_support::count_of(recorded(), "lib_init\n") >= 2; },
                                            30s))
        << recorded() << child.err();
    // The child is killed and then awaited before the file is read for the comparison, so no line
    // can be added while it is read.
    child.kill(SIGKILL);
    child.wait();
  } else {
    // The child's status is the start's own result, so 0 also says that the start ended without an
    // error, besides making the right calls.
    EXPECT_EQ(child.wait(30s), 0) << child.out() << child.err();
  }

  std::vector<std::string> actual = lines_of(recorded());
  if (row.start == Start::Uart) {
    int seen = 0;
    // Between the second lib_init and the kill the next cycle may have recorded more, such as its
    // new and threaded_set lines; how many depends on timing, so all after that line are dropped.
    // With fewer than two, nothing is cut and the comparison shows what is missing.
    for (std::size_t i = 0; i < actual.size(); ++i)
      if (actual[i] == "lib_init" && ++seen == 2) {
        actual.resize(i + 1);
        break;
      }
  }
  std::vector<std::string> expected;
  for (const Call &call : row.calls) {
    std::string line = replaced(call.line, "{port}", std::to_string(port));
    line = replaced(line, "{host}", host);
    line = replaced(line, "{id}", local_test::expected_client_id(child_pid));
    expected.push_back(line);
  }
  std::ostringstream both;
  // Lines are paired by position, so one missing or extra call marks all that follow as different:
  // the first "!!" is the place to look. If the Cloud child stops after 18 of its 19 calls, the
  // last pair shows "(none)" as the actual line.
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    const std::string a = i < actual.size() ? actual[i] : "(none)", e = i < expected.size() ? expected[i] : "(none)";
    both << (a == e ? "   " : "!! ") << a << (a == e ? "" : "\n   expected: " + e) << "\n";
  }
  // The whole lists are compared, length and order included; the paired listing is printed only on
  // a failure.
  EXPECT_EQ(actual, expected) << both.str() << child.err();
}

}  // namespace
