#include "loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace testing_support {

namespace {

bool can_bind(const std::string &address, int port, int *bound = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa = endpoint(address, port);
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  if (ok && bound) {
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    *bound = ntohs(sa.sin_port);
  }
  close(fd);
  return ok;
}

}  // namespace

sockaddr_in endpoint(const std::string &address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

namespace {

std::mt19937 &random_source() {
  thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  return random;
}

}  // namespace

// A port is free when it is chosen, not when the server binds it. Ports
// below the kernel's ephemeral range (32768 and up) are never handed out as
// the local end of an outgoing connection, and a random one is unlikely to
// be chosen by a test running beside this one in that moment. Within the
// process no port is handed out twice: a server's second listener is chosen
// before the first is bound, and the same port twice makes the server bind
// one listener and then exit.
int free_port(const std::string &address) {
  static std::mutex mutex;
  static std::set<int> handed_out;
  std::lock_guard<std::mutex> lock(mutex);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = 20000 + static_cast<int>(random_source()() % 12768);
    if (!handed_out.count(port) && can_bind(address, port)) {
      handed_out.insert(port);
      return port;
    }
  }
  int port = 0;
  if (!can_bind(address, 0, &port)) throw std::runtime_error("no free port on " + address);
  return port;
}

// The whole of 127.0.0.0/8 is loopback: choosing among sixteen million
// addresses, brokers of tests started in the same moment do not meet.
std::string free_loopback_address(int port) {
  std::mt19937 &random = random_source();
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::string address = "127." + std::to_string(1 + random() % 254) + "." + std::to_string(random() % 256) + "." +
                          std::to_string(1 + random() % 254);
    if (can_bind(address, port)) return address;
  }
  throw std::runtime_error("no loopback address with port " + std::to_string(port) + " free");
}

bool port_open(const std::string &address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa = endpoint(address, port);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

int listen_tcp(const std::string &address, int &port, int backlog, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof sa;
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace testing_support
