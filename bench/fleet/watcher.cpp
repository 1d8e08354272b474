/*
 * Two MQTT clients, each with libmosquitto's network thread behind it. The watcher subscribes from
 * its connect callback and files what arrives by topic, so that repeats can be told from new
 * payloads; callers read that record from other threads under one mutex. The device publishes a
 * numbered stream from a thread of its own, which has to end before the client is destroyed.
 */
#include "watcher.h"

#include <mosquitto.h>

#include <chrono>
#include <random>
#include <stdexcept>

namespace fleet {

Watcher::Watcher(const std::string &host, int port, const std::string &filter, const std::string &user,
                 const std::string &password)
    : filter_(filter) {
  mosquitto_lib_init();
  // A session of its own that outlives a restart of the broker's nodes:
  // what the gateways deliver while the watcher reconnects waits for it.
  static std::random_device device;
  client_ = mosquitto_new(("fleet-watch-" + std::to_string(device())).c_str(), false, this);
  if (!client_) throw std::runtime_error("watcher: no client");
  if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_subscribe_callback_set(client_, [](mosquitto *, void *self, int, int, const int *) {
    static_cast<Watcher *>(self)->subscribed_ = true;
  });
  mosquitto_message_callback_set(client_, on_message);
  // The callbacks are set before this, so the first connect and its subscription cannot pass
  // unnoticed.
  if (mosquitto_connect(client_, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("watcher cannot connect to " + host + ":" + std::to_string(port));
  mosquitto_loop_start(client_);
  // Waits up to 10 s (1000 steps of 10 ms) for the broker's answer to the subscription, so that
  // nothing published after construction is missed.
  for (int i = 0; i < 1000 && !subscribed_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!subscribed_) throw std::runtime_error("watcher not subscribed");
}

Watcher::~Watcher() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, true);
  mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

// Runs on reconnects too, so the filter is subscribed again each time.
void Watcher::on_connect(mosquitto *m, void *self, int rc) {
  if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Watcher *>(self)->filter_.c_str(), 1);
}

void Watcher::on_message(mosquitto *, void *self, const mosquitto_message *message) {
  auto *w = static_cast<Watcher *>(self);
  ++w->received_;
  std::string payload(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
  std::lock_guard<std::mutex> lock(w->mutex_);
  // QoS 1 may deliver a message twice: "a", "a", "b" on one topic make received_ 3 but distinct_
  // 2. The same payload on two topics counts twice.
  if (w->seen_[message->topic].insert(payload).second) ++w->distinct_;
}

std::map<std::string, std::set<std::string>> Watcher::distinct() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

std::size_t Watcher::distinct_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return distinct_;
}

bool Watcher::seen(const std::string &topic, const std::string &payload) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = seen_.find(topic);
  return it != seen_.end() && it->second.count(payload) > 0;
}

Device::Device(const std::string &host, int port, std::string topic, std::string prefix, double rate,
               const std::string &user, const std::string &password)
    : topic_(std::move(topic)), prefix_(std::move(prefix)), rate_(rate) {
  mosquitto_lib_init();
  client_ = mosquitto_new(nullptr, true, nullptr);
  if (client_ && !user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
  if (!client_ || mosquitto_connect(client_, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("device cannot connect to " + host);
  mosquitto_loop_start(client_);
}

Device::~Device() {
  // The publishing thread uses client_, so it is joined first.
  stop();
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, true);
  mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

void Device::start() {
  thread_ = std::thread([this] {
    const auto period = std::chrono::duration<double>(1.0 / rate_);
    auto next = std::chrono::steady_clock::now();
    while (!quit_) {
      // The number moves on only after an accepted publish, so a refused one is tried again at the
      // next tick.
      const std::string payload = prefix_ + std::to_string(published_ + 1);
      if (mosquitto_publish(client_, nullptr, topic_.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                            false) == MOSQ_ERR_SUCCESS)
        ++published_;
      // Steps from the planned time, not from now: at rate 50 the ticks stay 20 ms apart without
      // drift, and a late thread catches up without sleeping.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  });
}

void Device::publish_once(const std::string &payload) {
  mosquitto_publish(client_, nullptr, topic_.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

// May block for up to one period while the thread sleeps. quit_ stays set, so a later start()
// would publish nothing.
void Device::stop() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace fleet
