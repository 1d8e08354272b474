/*
 * Holds the steps of one blocking broker connection, from argument checks to teardown. Scope
 * objects hold what must be undone: the running flag, the library initialisation, the topic list
 * and the client. fill_record must come before TopicList is built, because it zeroes the field
 * that TopicList fills. Handlers and will go on the client before connect_and_loop, which returns
 * only when the connect fails or the loop ends.
 */
#include "session.h"

#include "operations.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace links {

namespace {

void quiet_error(const uint8_t *quiet, const char *format, ...) __attribute__((format(printf, 2, 3)));
void quiet_error(const uint8_t *quiet, const char *format, ...) {
  if (is_quiet(quiet)) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// strerror_r in its GNU or its XSI form, whichever the C library gives.
[[maybe_unused]] const char *error_text(int result, const char *buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char *error_text(const char *text, const char *) { return text; }

}  // namespace

void ignore_signals() {
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

bool handlers_registered(const void *connect, const void *message, const void *subscribe,
                         const void *log) {
  if (connect && message && subscribe && log) return true;
  std::puts("please call the register_collback function first.");
  std::fflush(stdout);
  return false;
}

bool text_argument_ok(const char *function, const char *what, const char *text, std::size_t max) {
  if (!text) {
    std::fprintf(stderr, "%s: refused: the %s is missing (null).\n", function, what);
    return false;
  }
  // Looks at no more than max + 1 characters: with max 23, a 24-character text gives 24 and is
  // refused.
  if (strnlen(text, max + 1) > max) {
    std::fprintf(stderr, "%s: refused: the %s is longer than %zu characters.\n", function, what, max);
    return false;
  }
  return true;
}

// Read afresh on each call, so a changed byte counts from the next message on; any non-zero value
// means quiet.
bool is_quiet(const uint8_t *quiet) { return __atomic_load_n(quiet, __ATOMIC_RELAXED) != 0; }

// exchange returns the former value: false makes this token the owner, true means another start
// holds the flag.
StartToken::StartToken(std::atomic<bool> &running, const char *function)
    : running_(running), owned_(!running.exchange(true)) {
  if (!owned_)
    std::fprintf(stderr, "%s: refused: a connection of this library is already running.\n", function);
}

StartToken::~StartToken() {
  // A refused token leaves the flag alone, or it would let a further start in beside the running
  // one.
  if (owned_) running_.store(false);
}

MosquittoLibrary::MosquittoLibrary() { mosquitto_lib_init(); }
MosquittoLibrary::~MosquittoLibrary() { mosquitto_lib_cleanup(); }

TopicList::TopicList(char **&field) : field_(field) {
  field_ = static_cast<char **>(std::calloc(1, sizeof(char *)));
}

TopicList::~TopicList() {
  std::free(field_);
  field_ = nullptr;
}

namespace {
template <class Record>
void fill_common(Record &ud, mqttsinfo &info) {
  std::memset(&ud, 0, sizeof ud);
  ud.flag_b = 1;
  // These point into info and copy nothing, so info must outlive the record's use.
  ud.gwid = info.gwid;
  ud.username = info.username;
  ud.password = info.password;
  ud.topic_count = 1;
}
}  // namespace

void fill_record(userdata &ud, mqttsinfo &info) {
  fill_common(ud, info);
  ud.data_url = info.dataUrl;
  ud.fs_url = info.fsUrl;
}

void fill_record(userdata_short &ud, mqttsinfo &info) { fill_common(ud, info); }

void write_topic(char (&buffer)[100], const char *text) {
  std::memset(buffer, 0, sizeof buffer);
  // Cuts the text to 99 characters plus the terminator.
  std::snprintf(buffer, sizeof buffer, "%s", text);
}

std::string host_name() {
  char name[256];
  name[0] = '\0';
  (void)gethostname(name, sizeof name);
  // gethostname need not terminate a name it had to cut.
  name[sizeof name - 1] = '\0';
  return name;
}

Client::Client(ClientGate &gate, const char *id, void *userdata, const uint8_t *quiet)
    : gate_(gate), client_(mosquitto_new(id, true, userdata)) {
  if (client_) {
    // Turns on libmosquitto's locking for calls from other threads.
    mosquitto_threaded_set(client_, true);
    return;
  }
  if (errno == ENOMEM)
    quiet_error(quiet, "Error: Out of memory.\n");
  else if (errno == EINVAL)
    quiet_error(quiet, "Error: Invalid id and/or clean_session .\n");
}

Client::~Client() {
  if (!client_) return;
  // Only a client that was published is retired, and before its memory goes.
  if (published_) gate_.retire();
  mosquitto_destroy(client_);
}

void install_handlers(mosquitto *client, const Handlers &h) {
  mosquitto_connect_callback_set(client, h.connect);
  mosquitto_disconnect_callback_set(client, h.disconnect);
  mosquitto_message_callback_set(client, h.message);
  mosquitto_publish_callback_set(client, h.publish);
  mosquitto_subscribe_callback_set(client, h.subscribe);
}

bool set_will(mosquitto *client, const char *topic, std::size_t length, const void *payload, int qos,
              const uint8_t *quiet) {
  // A length that does not fit libmosquitto's int is refused, not wrapped.
  int rc = length > INT_MAX ? MOSQ_ERR_PAYLOAD_SIZE
                            : mosquitto_will_set(client, topic, static_cast<int>(length), payload, qos, false);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  quiet_error(quiet, "Error: Problem setting will.\n");
  return false;
}

void connect_and_loop(mosquitto *client, const char *host, int port, int keepalive,
                      const uint8_t *quiet) {
  int rc, saved_errno;
  {
    // Covers the connect alone; held across the blocking loop, it would keep other threads off
    // will_lock for the whole connection.
    std::lock_guard<std::recursive_mutex> lock(will_lock());
    rc = mosquitto_connect_bind(client, host, port, keepalive, nullptr);
    // Saved at once, since later calls may change errno.
    saved_errno = errno;
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    // The -1 takes libmosquitto's default wait of 1000 ms per round. A loop error is printed even
    // when quiet is set.
    rc = mosquitto_loop_forever(client, -1, 1);
    if (rc != MOSQ_ERR_SUCCESS) std::fprintf(stderr, "Error: %s\n", mosquitto_strerror(rc));
  } else if (rc == MOSQ_ERR_ERRNO) {
    char buffer[256] = "";
    quiet_error(quiet, "Error: %s\n", error_text(strerror_r(saved_errno, buffer, sizeof buffer), buffer));
  } else {
    quiet_error(quiet, "Unable to connect (%d).\n", rc);
  }
}

}  // namespace links
