// The client of one connection, from its creation to its destruction.
//
// The library's own connect, disconnect and log handlers stand in front of
// the host's. They run on the loop thread (the start's own), keep the
// gate's session state, and apply there the will changes that host threads
// ask for, then call the host's handler with the same arguments.
// libmosquitto reads the will for every CONNECT, also for the reconnects
// inside its loop, without a lock and without a callback before them; a
// will changed only on the loop thread never races a CONNECT.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "client_gate.h"
#include "registration.h"

struct mosquitto;

namespace links {

// mosquitto_lib_init for the life of the object.
class MosquittoLibrary {
 public:
  MosquittoLibrary();
  ~MosquittoLibrary();
  MosquittoLibrary(const MosquittoLibrary &) = delete;
  MosquittoLibrary &operator=(const MosquittoLibrary &) = delete;
};

class Client {
 public:
  // Created thread-safe (host threads call the operations); prints the
  // start's message when libmosquitto refuses.
  Client(ClientGate &gate, const char *id, void *userdata, const uint8_t *quiet);
  // Withdraws the handle, waits for the operations that hold the client,
  // destroys it.
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  mosquitto *get() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }

  // The host's handlers of one registration, behind the library's own: the
  // log handler first, the five event handlers later (connect, disconnect,
  // message, publish, subscribe), each at its place in the start's set-up.
  void install_log(const Handlers &host);
  void install_events();

  // Whether the connect handler switches Nagle off on the socket at every
  // CONNACK (see apply_nodelay), and the log handler lets it coalesce
  // while the link stands full (see follow_link).
  void nodelay_from_connack(bool on) { nodelay_ = on; }

  // The start's will; false, after the message, when it is refused.
  bool set_will(const char *topic, std::size_t length, const void *payload, int qos, const uint8_t *quiet);

  // The cloud start's TLS pre-shared key, no cipher list; false, after the
  // message, when it is refused. After an out-of-memory answer the call is
  // made again a few times; if none succeeds the client is never destroyed
  // (see the definition).
  bool set_psk(const char *key, const char *identity, const uint8_t *quiet);

  // Connects and runs the blocking network loop until a disconnect or an
  // error on which libmosquitto gives up, reporting failures as the start
  // functions do. The handle becomes visible once the connect call has
  // queued the CONNECT, so nothing a host thread sends can come before it.
  void connect_and_loop(const char *host, int port, int keepalive, const uint8_t *quiet);

  // The host's will operations (QoS 1, no retain), called while the
  // operation holds the client: at once on the loop thread, otherwise held
  // for the loop thread's next connect or disconnect handler. The result is
  // libmosquitto's check of the will.
  static int host_will_set(const char *topic, int length, const void *payload);
  static int host_will_clear();

 private:
  struct WillChange {
    bool clear;
    std::string topic;
    std::string payload;
  };
  static void on_connect(mosquitto *, void *, int);
  static void on_disconnect(mosquitto *, void *, int);
  static void on_log(mosquitto *, void *, int, const char *);
  void apply_held_will();
  void hold_will(WillChange change);

  ClientGate &gate_;
  mosquitto *client_;
  Handlers host_{};
  bool set_up_ = false;
  bool nodelay_ = false;
  bool coalescing_ = false;  // loop thread only
  // libmosquitto may still point at memory it has freed: destroying the
  // client would free it again.
  bool abandoned_ = false;
  std::mutex will_mutex_;  // guards held_will_
  std::optional<WillChange> held_will_;
  std::atomic<bool> will_held_{false};
};

}  // namespace links
