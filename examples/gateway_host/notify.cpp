/*
 * Sends state messages as datagrams to the socket that the environment names. The Notifier
 * constructor resolves the address once through notify_address and opens the socket; if either
 * fails, fd_ stays negative and send() does nothing, so callers need no check of their own.
 */
#include "notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

bool notify_address(const std::string &name, sockaddr_un &address, socklen_t &length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const bool abstract = !name.empty() && name[0] == '@';
  // The size check refuses "", "/" and "@" alone.
  if (name.size() < 2 || (!abstract && name[0] != '/')) return false;
  // A path ends with its NUL inside sun_path; an abstract name fills its
  // bytes exactly, without one.
  if (name.size() + (abstract ? 0 : 1) > sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  // For an abstract name each byte within the length is part of the name, so passing the whole
  // structure's size would address another socket. "@ab" counts 3 bytes of sun_path, "/ab" 4 with
  // its NUL.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return true;
}

std::string status_text(const std::vector<LinkState> &links) {
  std::string text;
  for (const LinkState &link : links) {
    if (!text.empty()) text += ", ";
    text += link.name;
    text += link.reports_losses ? (link.up ? " up" : " down") : " (connects: " + std::to_string(link.connects) + ")";
  }
  return text;
}

std::string reloading_message(unsigned long long monotonic_usec) {
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic_usec);
}

Notifier::Notifier() {
  const char *name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return;
  if (!notify_address(name, address_, length_)) {
    std::fprintf(stderr, "gateway-host: NOTIFY_SOCKET names no AF_UNIX socket; the service manager is not told\n");
    return;
  }
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) std::fprintf(stderr, "gateway-host: NOTIFY_SOCKET: socket: %s\n", std::strerror(errno));
}

Notifier::~Notifier() {
  if (fd_ >= 0) close(fd_);
}

void Notifier::send(const std::string &message) {
  if (fd_ < 0) return;
  // The address goes with each datagram, so sending can work again once the socket is back; said_
  // silences only the report, not later sends.
  if (sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address_),
             length_) < 0 &&
      !said_) {
    // Once: a manager that went away would have it repeated at every change.
    std::fprintf(stderr, "gateway-host: NOTIFY_SOCKET: %s\n", std::strerror(errno));
    said_ = true;
  }
}

}  // namespace host
