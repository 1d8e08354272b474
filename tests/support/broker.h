// A real mosquitto broker on a loopback address, started and stopped by the
// tests, and an independent client that watches what reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

struct mosquitto;
struct mosquitto_message;


namespace testing_support {

// A free TCP port on `address`.
int free_port(const std::string &address = "127.0.0.1");
// A loopback address 127.0.0.N on which `port` is free, for the local links
// that always connect to port 1883.
std::string free_loopback_address(int port);
// True when something accepts TCP connections on address:port.
bool port_open(const std::string &address, int port);

struct BrokerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port
  // A TLS-PSK listener on `port` instead of a plain one.
  bool psk = false;
  std::map<std::string, std::string> psk_keys;  // identity -> hex key
  // Users of a password file; when empty, anonymous clients are allowed.
  std::map<std::string, std::string> users;
};

class Broker {
 public:
  explicit Broker(BrokerOptions options);
  ~Broker();
  void start();
  void stop();
  const std::string &address() const { return options_.address; }
  int port() const { return options_.port; }
  // A plain, anonymous listener beside the main one, for observers.
  int observer_port() const { return observer_port_; }
  std::string log() const;
  bool wait_log(const std::string &needle, std::chrono::milliseconds timeout = 10000ms) const;
  // Writes the PSK file anew and has the broker reload it.
  void set_psk_keys(const std::map<std::string, std::string> &keys);

 private:
  void write_config();
  BrokerOptions options_;
  TempDir dir_;
  int observer_port_ = 0;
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
