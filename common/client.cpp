#include "client.h"

#include <mosquitto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "guard.h"
#include "nodelay.h"
#include "quiet.h"
#include "will.h"

namespace links {

namespace {

// The client of the library's running start; its handlers and the will
// operations reach it here. One start runs at a time per library.
std::atomic<Client *> current{nullptr};

// Calls of mosquitto_tls_psk_set after an out-of-memory answer.
constexpr int kPskRetries = 3;

// strerror_r in its GNU or its XSI form, whichever the C library gives.
[[maybe_unused]] const char *error_text(int result, const char *buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char *error_text(const char *text, const char *) { return text; }

// libmosquitto logs this line on the loop thread for every CONNECT it
// builds, also on the one reconnect path that calls no disconnect handler.
bool is_connect_line(const char *text) {
  static constexpr char kTail[] = " sending CONNECT";
  const std::size_t n = text ? std::strlen(text) : 0;
  return n >= sizeof kTail - 1 && std::memcmp(text + n - (sizeof kTail - 1), kTail, sizeof kTail - 1) == 0;
}

// libmosquitto logs this line on the loop thread for every PUBACK it reads:
// a QoS 1 message is through, and the link's state is worth a look.
bool is_puback_line(const char *text) { return text && std::strstr(text, " received PUBACK (") != nullptr; }

}  // namespace

MosquittoLibrary::MosquittoLibrary() { mosquitto_lib_init(); }
MosquittoLibrary::~MosquittoLibrary() { mosquitto_lib_cleanup(); }

Client::Client(ClientGate &gate, const char *id, void *userdata, const uint8_t *quiet)
    : gate_(gate), client_(mosquitto_new(id, true, userdata)) {
  if (client_) {
    mosquitto_threaded_set(client_, true);
    gate_.begin_set_up();
    set_up_ = true;
    return;
  }
  if (errno == ENOMEM)
    quiet_error(quiet, "Error: Out of memory.\n");
  else if (errno == EINVAL)
    quiet_error(quiet, "Error: Invalid id and/or clean_session .\n");
}

Client::~Client() {
  if (!client_) return;
  if (set_up_) gate_.withdraw();
  Client *self = this;
  current.compare_exchange_strong(self, nullptr);
  if (!abandoned_) mosquitto_destroy(client_);
}

void Client::install_log(const Handlers &host) {
  host_ = host;
  current.store(this);
  mosquitto_log_callback_set(client_, on_log);
}

void Client::install_events() {
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_disconnect_callback_set(client_, on_disconnect);
  mosquitto_message_callback_set(client_, host_.message);
  mosquitto_publish_callback_set(client_, host_.publish);
  mosquitto_subscribe_callback_set(client_, host_.subscribe);
}

bool Client::set_will(const char *topic, std::size_t length, const void *payload, int qos, const uint8_t *quiet) {
  // A length that does not fit libmosquitto's int is refused, not wrapped.
  int rc = length > INT_MAX ? MOSQ_ERR_PAYLOAD_SIZE
                            : mosquitto_will_set(client_, topic, static_cast<int>(length), payload, qos, false);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  quiet_error(quiet, "Error: Problem setting will.\n");
  return false;
}

bool Client::set_psk(const char *key, const char *identity, const uint8_t *quiet) {
  int rc = mosquitto_tls_psk_set(client_, key, identity, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  if (rc == MOSQ_ERR_NOMEM) {
    // libmosquitto 2.0.11 copies the key, then the identity; when the second
    // copy fails it frees the first but keeps the pointer, which
    // mosquitto_destroy would free again, and no call clears it. A call that
    // succeeds replaces both copies. Without one the client is leaked, on an
    // out-of-memory path, rather than freed twice.
    for (int retry = 0; rc == MOSQ_ERR_NOMEM && retry < kPskRetries; ++retry)
      rc = mosquitto_tls_psk_set(client_, key, identity, nullptr);
    abandoned_ = rc != MOSQ_ERR_SUCCESS;
  }
  // The start refuses also after a retry succeeded: the failure stays reported.
  quiet_error(quiet, "Error: Problem setting TLS-PSK options.\n");
  return false;
}

void Client::connect_and_loop(const char *host, int port, int keepalive, const uint8_t *quiet) {
  int rc = mosquitto_connect_bind(client_, host, port, keepalive, nullptr);
  const int saved_errno = errno;
  if (rc == MOSQ_ERR_SUCCESS) {
    gate_.make_visible(client_);
    rc = mosquitto_loop_forever(client_, -1, 1);
    if (rc != MOSQ_ERR_SUCCESS) std::fprintf(stderr, "Error: %s\n", mosquitto_strerror(rc));
  } else if (rc == MOSQ_ERR_ERRNO) {
    char buffer[256] = "";
    quiet_error(quiet, "Error: %s\n", error_text(strerror_r(saved_errno, buffer, sizeof buffer), buffer));
  } else {
    quiet_error(quiet, "Unable to connect (%d).\n", rc);
  }
}

// libmosquitto calls these three from C: nothing may unwind through it.
void Client::on_connect(mosquitto *client, void *user, int rc) {
  guarded_void("connect handler", [&] {
    Client *self = current.load();
    if (!self) return;
    // Before anything of the session is sent: libmosquitto resends kept
    // messages after this handler, and host threads publish once the
    // session is up.
    if (rc == 0 && self->nodelay_) {
      socket_nodelay_on(client);
      self->coalescing_ = false;
    }
    if (rc == 0) self->gate_.session_up();
    self->apply_held_will();
    if (self->host_.connect) self->host_.connect(client, user, rc);
  });
}

void Client::on_disconnect(mosquitto *client, void *user, int rc) {
  guarded_void("disconnect handler", [&] {
    Client *self = current.load();
    if (!self) return;
    self->gate_.session_down();
    self->apply_held_will();
    if (self->host_.disconnect) self->host_.disconnect(client, user, rc);
  });
}

// Also called on host threads, inside their operations.
void Client::on_log(mosquitto *client, void *user, int level, const char *text) {
  guarded_void("log handler", [&] {
    Client *self = current.load();
    // Nothing is left to call once the client's object is gone (libmosquitto
    // may still log while it destroys the client).
    if (!self) return;
    if (self->gate_.on_loop_thread()) {
      if (is_connect_line(text)) self->gate_.session_down();
      // Nagle only while the link stands full (see nagle_wanted).
      else if (self->nodelay_ && is_puback_line(text)) follow_link(client, self->coalescing_);
    }
    if (self->host_.log) self->host_.log(client, user, level, text);
  });
}

void Client::hold_will(WillChange change) {
  std::lock_guard<std::mutex> lock(will_mutex_);
  held_will_ = std::move(change);
  will_held_.store(true, std::memory_order_release);
}

void Client::apply_held_will() {
  if (!will_held_.load(std::memory_order_acquire)) return;
  std::optional<WillChange> change;
  {
    std::lock_guard<std::mutex> lock(will_mutex_);
    change.swap(held_will_);
    will_held_.store(false, std::memory_order_relaxed);
  }
  if (!change) return;
  if (change->clear)
    mosquitto_will_clear(client_);
  else
    mosquitto_will_set(client_, change->topic.c_str(), static_cast<int>(change->payload.size()),
                       change->payload.data(), 1, false);
}

int Client::host_will_set(const char *topic, int length, const void *payload) {
  Client *self = current.load();
  if (!self->gate_.on_loop_thread()) {
    const int rc = will_check(topic, length, payload);
    if (rc == MOSQ_ERR_SUCCESS)
      self->hold_will({false, topic, length > 0 ? std::string(static_cast<const char *>(payload), length) : std::string()});
    return rc;
  }
  // A change held earlier is older than this one.
  self->apply_held_will();
  return mosquitto_will_set(self->client_, topic, length, payload, 1, false);
}

int Client::host_will_clear() {
  Client *self = current.load();
  if (!self->gate_.on_loop_thread()) {
    self->hold_will({true, {}, {}});
    return MOSQ_ERR_SUCCESS;
  }
  self->apply_held_will();
  return mosquitto_will_clear(self->client_);
}

}  // namespace links
