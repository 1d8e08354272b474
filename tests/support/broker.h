// A real mosquitto broker on a loopback address, started and stopped by the
// tests and the benchmarks, and an independent client that watches what
// reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback.h"
#include "process.h"
#include "server_config.h"

struct mosquitto;
struct mosquitto_message;

namespace testing_support {

struct BrokerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port
  Secrets psk_keys;  // identity -> hex key; non-empty: a TLS-PSK listener on `port`
  Secrets users;     // users of a password file; empty: anonymous clients
  // A plain, anonymous listener on 127.0.0.1 beside the main one.
  bool observer = true;
  bool log_everything = true;
  bool tcp_nodelay = false;
  int max_queued_messages = 0;  // 0: mosquitto's default
  // Non-negative: the broker runs on that processor only.
  int cpu = -1;
};

class Broker {
 public:
  explicit Broker(BrokerOptions options);
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;
  void start();
  void stop();
  const std::string &address() const { return options_.address; }
  int port() const { return files_.port; }
  // The observers' listener (0 without one).
  int observer_port() const { return files_.observer_port; }
  pid_t pid() const { return pid_; }
  std::string log() const;
  bool wait_log(const std::string &needle, std::chrono::milliseconds timeout = 10000ms) const;
  // Writes the PSK file anew and waits until the broker has reloaded it.
  void set_psk_keys(const Secrets &keys);

 private:
  BrokerOptions options_;
  BrokerFiles files_;
  TempDir dir_;
  pid_t pid_ = -1;
};

struct Message {
  std::string topic;
  std::string payload;
  int qos;
  bool retain;
};

// A libmosquitto client of the test's own, subscribed to `filter`.
class Observer {
 public:
  Observer(const std::string &address, int port, const std::string &filter);
  ~Observer();
  // The next message not yet taken, within `timeout`.
  std::optional<Message> next(std::chrono::milliseconds timeout = 10000ms);
  // Publishes through the observer's own connection.
  void publish(const std::string &topic, const std::string &payload, int qos = 0);

 private:
  static void on_connect(mosquitto *, void *, int);
  static void on_subscribe(mosquitto *, void *, int, int, const int *);
  static void on_message(mosquitto *, void *, const ::mosquitto_message *);
  mosquitto *client_;
  std::string filter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<Message> messages_;
  std::size_t taken_ = 0;
};

}  // namespace testing_support
