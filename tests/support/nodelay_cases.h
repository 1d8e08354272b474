// The Nagle setting of a link as its host sets it, and what the socket of
// the connection then says about TCP_NODELAY.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nodelay_test {

struct NodelayCase {
  const char *name;
  std::optional<std::string> value;  // nullopt: unset
  int socket_nodelay;                // what getsockopt reads on the connection
  bool complaint;                    // a line on standard error
};
inline void PrintTo(const NodelayCase &c, std::ostream *os) { *os << c.name; }

inline std::vector<NodelayCase> nodelay_cases() {
  return {
      {"Unset", std::nullopt, 1, false},
      {"Empty", std::string(""), 1, false},
      {"Off", std::string("0"), 0, false},
      {"On", std::string("1"), 1, false},
      {"OutOfForm", std::string("yes"), 1, true},
  };
}

// TCP_NODELAY on the client's socket, read on the loop thread (from the
// connect handler); -1 when it cannot be read.
inline int socket_nodelay(mosquitto *client) {
  int on = -1;
  socklen_t length = sizeof on;
  if (getsockopt(mosquitto_socket(client), IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) return -1;
  return on ? 1 : 0;
}

// TCP_NODELAY as the host's handlers read it over a run, one entry per
// event: "CONNECT n" at the log line of every CONNECT libmosquitto builds
// (the socket of a connect or reconnect, before its CONNACK), "CONNACK n"
// in the connect handler, which runs after the library's own.
class Readings {
 public:
  void log_line(mosquitto *client, const char *text) {
    static constexpr char kTail[] = " sending CONNECT";
    const std::size_t n = text ? std::strlen(text) : 0;
    if (n >= sizeof kTail - 1 && std::strcmp(text + n - (sizeof kTail - 1), kTail) == 0)
      add("CONNECT", socket_nodelay(client));
  }
  // The number of CONNACKs seen so far, this one included.
  int connack(mosquitto *client) { return add("CONNACK", socket_nodelay(client)); }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  int connacks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connacks_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
    connacks_ = 0;
  }

 private:
  int add(const char *event, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::string(event) + " " + std::to_string(value));
    if (std::strcmp(event, "CONNACK") == 0) ++connacks_;
    return connacks_;
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
  int connacks_ = 0;
};

// Nagle for every handshake and CONNECT, the setting's value from each
// CONNACK on: a first connect and one reconnect inside the loop.
inline std::vector<std::string> two_connections(int after_connack) {
  const std::string connack = "CONNACK " + std::to_string(after_connack);
  return {"CONNECT 0", connack, "CONNECT 0", connack};
}

}  // namespace nodelay_test
