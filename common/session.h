// Set-up and teardown pieces that the three start functions share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client_gate.h"
#include "records.h"

struct mosquitto;

namespace links {

// Every start ignores SIGCHLD and SIGPIPE for the whole process: a write to
// a closed connection must not kill the host.
void ignore_signals();

// False, after the missing-handler line on standard output, when one of the
// four handlers that every start needs is not registered.
bool handlers_registered(const void *connect, const void *message, const void *subscribe,
                         const void *log);

// False, after one line on standard error, when `text` is null or longer
// than `max` characters. Cutting would speak as another gateway or connect
// somewhere else.
bool text_argument_ok(const char *function, const char *what, const char *text, std::size_t max);

bool is_quiet(const uint8_t *quiet);

// Only one start runs at a time in a library: its handle, record and topic
// buffers are single objects.
class StartToken {
 public:
  StartToken(std::atomic<bool> &running, const char *function);
  ~StartToken();
  StartToken(const StartToken &) = delete;
  StartToken &operator=(const StartToken &) = delete;
  explicit operator bool() const { return owned_; }

 private:
  std::atomic<bool> &running_;
  bool owned_;
};

// mosquitto_lib_init for the life of the object.
class MosquittoLibrary {
 public:
  MosquittoLibrary();
  ~MosquittoLibrary();
  MosquittoLibrary(const MosquittoLibrary &) = delete;
  MosquittoLibrary &operator=(const MosquittoLibrary &) = delete;
};

// The record's one-entry topic list; freed, and the record's field nulled,
// when the object goes.
class TopicList {
 public:
  explicit TopicList(char **&field);
  ~TopicList();
  TopicList(const TopicList &) = delete;
  TopicList &operator=(const TopicList &) = delete;
  explicit operator bool() const { return field_ != nullptr; }

 private:
  char **&field_;
};

// Zeroes the record and points it at the settings record; `mode` and the
// topics are the caller's next steps.
void fill_record(userdata &ud, mqttsinfo &info);
void fill_record(userdata_short &ud, mqttsinfo &info);

// Clears a 100-byte topic buffer and writes `text` into it.
void write_topic(char (&buffer)[100], const char *text);

// The machine's host name as the local links read it: an empty text when
// gethostname fails, never more than 255 characters.
std::string host_name();

// The client of one connection: created thread-safe (host threads call the
// operations), published through the gate once configured, retired and
// destroyed when the object goes.
class Client {
 public:
  Client(ClientGate &gate, const char *id, void *userdata, const uint8_t *quiet);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  mosquitto *get() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }
  void publish() {
    gate_.publish(client_);
    published_ = true;
  }

 private:
  ClientGate &gate_;
  mosquitto *client_;
  bool published_ = false;
};

// The handlers a start hands to its client, read from the slots just before.
struct Handlers {
  connect_handler connect;
  disconnect_handler disconnect;
  message_handler message;
  publish_handler publish;
  subscribe_handler subscribe;
};
void install_handlers(mosquitto *client, const Handlers &handlers);

// The will of the connection; false, after the message, when it is refused.
bool set_will(mosquitto *client, const char *topic, std::size_t length, const void *payload, int qos,
              const uint8_t *quiet);

// Connects and runs the blocking network loop until a disconnect or an
// error on which libmosquitto gives up, reporting failures as the start
// functions do.
void connect_and_loop(mosquitto *client, const char *host, int port, int keepalive,
                      const uint8_t *quiet);

}  // namespace links
