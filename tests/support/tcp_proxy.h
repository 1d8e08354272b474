// Network faults for the tests: a TCP proxy between a library and a real
// broker that can cut every connection, black-hole the path or throttle
// it, and a server that hangs up on every client during its CONNECT.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// A listening socket, the thread that serves it and a pipe that wakes the
// thread from its poll. Owners start the thread last and stop it first in
// their destructor, so it never sees a member that is gone.
class ServedListener {
 public:
  ServedListener(const std::string &address, int port);  // port 0: a free one
  ~ServedListener();
  ServedListener(const ServedListener &) = delete;
  ServedListener &operator=(const ServedListener &) = delete;
  void serve(std::function<void()> body);
  void stop();
  void wake();
  bool stopping() const { return stop_; }
  int fd() const { return fd_; }
  int wake_fd() const { return wake_[0]; }
  int port() const { return port_; }

 private:
  int port_ = 0;  // before fd_: listen_tcp() writes it
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TcpProxy {
 public:
  // Listens on listen_address:listen_port (0: a free port) and forwards
  // every accepted connection to target_address:target_port.
  TcpProxy(const std::string &listen_address, int listen_port, const std::string &target_address,
           int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy &) = delete;
  TcpProxy &operator=(const TcpProxy &) = delete;

  int port() const { return listener_.port(); }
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
  std::string target_address_;
  int target_port_;
  std::atomic<bool> cut_{false};
  std::atomic<bool> blackhole_{false};
  std::atomic<std::size_t> rate_{0};
  std::atomic<int> accepted_{0};
  ServedListener listener_;
};

// Accepts, reads the client's first packet (an MQTT CONNECT, or the TLS
// ClientHello in front of it) and closes: a broker that dies while a
// client connects.
class HangUpServer {
 public:
  HangUpServer(const std::string &address, int port);  // port 0: a free one
  ~HangUpServer();
  HangUpServer(const HangUpServer &) = delete;
  HangUpServer &operator=(const HangUpServer &) = delete;

  int port() const { return listener_.port(); }
  // The listening socket: a host child forked after the server starts
  // closes its copy, or the port stays taken after the server is gone.
  int listening_fd() const { return listener_.fd(); }
  // Connections closed after a whole MQTT CONNECT packet, and after any
  // other first packet.
  int connects_dropped() const { return connects_; }
  int others_dropped() const { return others_; }

 private:
  void run();
  std::atomic<int> connects_{0};
  std::atomic<int> others_{0};
  ServedListener listener_;
};

}  // namespace testing_support
