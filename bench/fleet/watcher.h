// The fleet benchmark's own MQTT clients (libmosquitto, plain TCP on
// loopback): a watcher that keeps what arrives on a filter, and a device
// that publishes a numbered stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace fleet {

class Watcher {
 public:
  // Subscribes `filter` with QoS 1; user empty: anonymous.
  Watcher(const std::string &host, int port, const std::string &filter, const std::string &user = "",
          const std::string &password = "");
  ~Watcher();
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;

  std::uint64_t received() const { return received_; }
  // Distinct payloads per topic.
  std::map<std::string, std::set<std::string>> distinct() const;
  std::size_t distinct_count() const;
  bool seen(const std::string &topic, const std::string &payload) const;

 private:
  static void on_connect(mosquitto *, void *, int);
  static void on_message(mosquitto *, void *, const mosquitto_message *);
  mosquitto *client_ = nullptr;
  std::string filter_;
  std::atomic<bool> subscribed_{false};
  std::atomic<std::uint64_t> received_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> seen_;
  std::size_t distinct_ = 0;
};

// Publishes "<prefix><n>" with QoS 1 to `topic`, `rate` times a second,
// from start() until stop().
class Device {
 public:
  Device(const std::string &host, int port, std::string topic, std::string prefix, double rate,
         const std::string &user = "", const std::string &password = "");
  ~Device();
  void start();
  void stop();
  std::uint64_t published() const { return published_; }
  const std::string &prefix() const { return prefix_; }
  void publish_once(const std::string &payload);

 private:
  mosquitto *client_ = nullptr;
  std::string topic_, prefix_;
  double rate_;
  std::atomic<bool> quit_{false};
  std::atomic<std::uint64_t> published_{0};
  std::thread thread_;
};

}  // namespace fleet
