// A TCP proxy between a library and a real broker, for injecting network
// faults: cut every connection, black-hole the path, or throttle it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class TcpProxy {
 public:
  // Listens on listen_address:listen_port (0: a free port) and forwards
  // every accepted connection to target_address:target_port.
  TcpProxy(const std::string &listen_address, int listen_port, const std::string &target_address,
           int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy &) = delete;
  TcpProxy &operator=(const TcpProxy &) = delete;

  int port() const { return port_; }
  const std::string &address() const { return address_; }
  // Closes every connection now, as a broken link would.
  void cut();
  // While on, nothing passes: the connections that exist stay open but
  // their data is dropped, and new ones are accepted and then starved.
  // The connections it starved stay dead after it ends.
  void blackhole(bool on);
  // At most `bytes_per_second` in each direction of each connection;
  // 0: no limit.
  void throttle(std::size_t bytes_per_second);
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  void run();
  std::string address_;
  int port_ = 0;
  std::string target_address_;
  int target_port_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> blackhole_{false};
  std::atomic<std::size_t> rate_{0};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testing_support
