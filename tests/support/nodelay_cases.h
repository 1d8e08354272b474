// The Nagle setting of a link as its host sets it, and what the socket of
// the connection then says about TCP_NODELAY.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

}  // namespace nodelay_test
