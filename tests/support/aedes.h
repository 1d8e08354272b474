// An aedes broker (npm, run by node with the project's script), wills,
// retained messages and sessions in memory. No GTest here: failures throw
// std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "process.h"

namespace testing_support {

using namespace std::chrono_literals;

// The version the suite pins (scripts/packages.sh installs it into the build).
constexpr const char *kAedesVersion = "0.51.3";

class AedesBroker {
 public:
  // `modules`: the node_modules folder that holds aedes.
  AedesBroker(std::string address, int port, std::string modules);  // starts it
  ~AedesBroker();
  AedesBroker(const AedesBroker &) = delete;
  AedesBroker &operator=(const AedesBroker &) = delete;

  void start(std::chrono::milliseconds timeout = 30000ms);
  // SIGTERM: aedes closes every client, publishing the wills of those that
  // did not disconnect, and exits; SIGKILL after `grace`.
  void stop(std::chrono::milliseconds grace = 10000ms);
  const std::string &address() const { return address_; }
  int port() const { return port_; }
  // One line per event: connected, disconnected, publish <client> <topic>.
  std::string log() const;
  // "aedes 0.51.3 on node v20.20.2", from the log of a started broker.
  std::string version() const;

 private:
  std::string address_;
  int port_;
  std::string modules_;
  TempDir dir_{"links-aedes-"};
  pid_t pid_ = -1;
};

}  // namespace testing_support
