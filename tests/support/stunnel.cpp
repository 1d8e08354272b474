/*
 * Runs stunnel as a child process that takes TLS-PSK connections and passes the plain stream to a
 * target. The constructor writes the key list and the configuration into its own folder, starts
 * the program and returns once the port answers, so a caller can connect at once. stop() ends the
 * child, and the destructor calls it too.
 */
#include "stunnel.h"

#include <sys/stat.h>

#include <stdexcept>

#include "loopback.h"

namespace testing_support {

std::string psk_hex(const std::string &key) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, because a byte from 0x80 up could otherwise shift to a negative index. Two digits a
  // byte, high half first: "k" (0x6b) gives "6b".
  for (unsigned char c : key) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

Stunnel::Stunnel(const std::map<std::string, std::string> &secrets, const std::string &target_address,
                 int target_port, const std::string &address, int port)
    : dir_("stunnel-"), address_(address), port_(port) {
  std::string lines;
  for (const auto &[identity, key] : secrets) {
    if (key.size() < 16) throw std::runtime_error("stunnel takes PSK keys of at least 16 bytes");
    lines += identity + ":" + key + "\n";
  }
  // The keys are for stunnel's eyes only (it runs as this user).
  const std::string psk = dir_.write("psk.txt", lines);
  chmod(psk.c_str(), 0600);
  // The accept line below needs a real number, so port 0 is replaced first.
  if (port_ == 0) port_ = free_port(address_);
  // ciphers = PSK: the TLS 1.2 PSK suites; TLS 1.3 stays off, since a
  // TLS 1.3 handshake does not use stunnel's PSK list with the suites
  // libmosquitto offers.
  const std::string conf = dir_.write("stunnel.conf",
                                      "foreground = yes\n"
                                      "pid =\n"
                                      "debug = notice\n"
                                      "[node]\n"
                                      "accept = " + address_ + ":" + std::to_string(port_) + "\n"
                                      "connect = " + target_address + ":" + std::to_string(target_port) + "\n"
                                      "ciphers = PSK\n"
                                      "sslVersionMax = TLSv1.2\n"
                                      "PSKsecrets = " + psk + "\n");
  pid_ = spawn({find_program("stunnel4"), conf}, dir_.file("stunnel.log"));
  if (!poll_until([&] { return port_open(address_, port_); }, std::chrono::seconds(10),
                  std::chrono::milliseconds(20))) {
    // The destructor does not run when a constructor throws, so the child is ended here.
    stop();
    throw std::runtime_error("stunnel did not start: " + read_file(dir_.file("stunnel.log")));
  }
}

Stunnel::~Stunnel() { stop(); }

void Stunnel::stop() {
  stop_process(pid_, std::chrono::seconds(5), std::chrono::milliseconds(10));
  // Forgets the pid, so a later stop() does not pass on a number the system may have given to
  // another process.
  pid_ = -1;
}

std::string Stunnel::log() const { return read_file(dir_.file("stunnel.log")); }

}  // namespace testing_support
