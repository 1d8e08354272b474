// A real stunnel4 that terminates TLS-PSK on a loopback port and forwards
// the plain stream to a broker, as a TLS terminator in front of a broker
// node does. It stays up when the node behind it dies.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "process.h"

namespace testing_support {

class Stunnel {
 public:
  // `secrets`: identity -> key text, at least 16 bytes each (stunnel's
  // rule). `port` 0: a free one on `address`.
  Stunnel(const std::map<std::string, std::string> &secrets, const std::string &target_address, int target_port,
          const std::string &address = "127.0.0.1", int port = 0);
  ~Stunnel();
  Stunnel(const Stunnel &) = delete;
  Stunnel &operator=(const Stunnel &) = delete;

  const std::string &address() const { return address_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const;
  void stop();

 private:
  TempDir dir_;
  std::string address_;
  int port_;
  pid_t pid_ = -1;
};

// The key text as libmosquitto takes a pre-shared key (CLOUDLINK_PSK): its
// bytes in hexadecimal.
std::string psk_hex(const std::string &key);

}  // namespace testing_support
