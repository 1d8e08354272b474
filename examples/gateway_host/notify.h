// What a service manager hears from gateway-host: the readiness protocol of
// systemd (sd_notify), spoken directly, without libsystemd. Each message is
// one datagram of "KEY=value" lines to the AF_UNIX socket named by
// $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
// Without the variable nothing is sent.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace host {

// The address of `name` as $NOTIFY_SOCKET writes it; false when it is no
// path or abstract name, or too long.
bool notify_address(const std::string &name, sockaddr_un &address, socklen_t &length);

// One link as the STATUS= line tells it.
struct LinkState {
  const char *name;
  bool reports_losses;  // false: the UART link, whose library tells of no losses
  bool up;
  unsigned connects;
};
// "cloud up, local down"; a link that reports no losses shows its connects,
// "uart (connects: 2)".
std::string status_text(const std::vector<LinkState> &links);
// The RELOADING=1 message with the monotonic time that systemd 253 and
// later want beside it (older ones skip the field).
std::string reloading_message(unsigned long long monotonic_usec);

class Notifier {
 public:
  // Reads $NOTIFY_SOCKET; a line on stderr when it is set but unusable.
  Notifier();
  ~Notifier();
  Notifier(const Notifier &) = delete;
  Notifier &operator=(const Notifier &) = delete;
  // Sends `message` ("READY=1\nSTATUS=..."); nothing when there is no socket.
  void send(const std::string &message);

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t length_ = 0;
  bool said_ = false;
};

}  // namespace host
