// A raw TCP server on a loopback address, in a process of its own, that
// plays one scripted part on every connection it accepts: the servers that
// a gateway must survive (huge answers, endless header lines, peers that
// stop reading).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "process.h"

namespace testing_support {

class HostileServer {
 public:
  // Runs in the server's process with the accepted connection, which is
  // closed when it returns.
  using Part = std::function<void(int fd)>;
  // `receive_buffer` > 0 shrinks the connections' receive buffer, so a
  // server that stops reading holds back its peer sooner.
  explicit HostileServer(Part part, const std::string &address = "127.0.0.1", int receive_buffer = 0);
  ~HostileServer();
  HostileServer(const HostileServer &) = delete;
  HostileServer &operator=(const HostileServer &) = delete;
  int port() const { return port_; }
  const std::string &address() const { return address_; }
  std::string url(const std::string &path, const std::string &scheme = "http") const;
  // Connections accepted so far.
  int connections() const;

 private:
  TempDir dir_;
  std::string address_;
  int port_ = 0;
  int probes_ = 0;  // the readiness check's own connections
  pid_t pid_ = -1;
};

// A listening TCP socket on address and a free port (written to `port`);
// `receive_buffer` > 0 sets the buffer size its connections inherit.
// Throws when the address cannot be bound.
int listen_on(const std::string &address, int &port, int receive_buffer = 0);

// Runs `serve` with the listener in a process of its own, closes the
// listener here and waits until address:port answers; returns the pid.
pid_t serve_in_child(int listener, const std::string &address, int port, const std::function<void(int)> &serve);

// Reads one request: the head up to its blank line and a body of its
// Content-Length. Returns the head, or "" when the peer is gone first.
std::string read_request(int fd);
// Sends all of `data`; false when the peer is gone.
bool send_all_bytes(int fd, const std::string &data);

// Parts: read the request, then send `answer` and close.
HostileServer::Part answer(std::string answer);
// Accept and keep the connection open without reading a byte.
HostileServer::Part never_read();

}  // namespace testing_support
