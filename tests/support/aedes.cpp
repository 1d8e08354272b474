/*
 * Runs the node broker as a child process. The constructor checks the installed version and calls
 * start(), which spawns the script and waits for its port; stop() ends the child, and the
 * destructor calls it. pid_ ties them together: positive while a child is held, -1 otherwise.
 */
#include "aedes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "loopback.h"

#ifndef LINKS_FIXTURE_SOURCE_DIR
#error "LINKS_FIXTURE_SOURCE_DIR names tests/support"
#endif

namespace testing_support {

namespace {

constexpr const char *kScript = LINKS_FIXTURE_SOURCE_DIR "/aedes/broker.js";

}  // namespace

AedesBroker::AedesBroker(std::string address, int port, std::string modules)
    : address_(std::move(address)), port_(port), modules_(std::move(modules)) {
  const std::string package = modules_ + "/aedes/package.json";
  // A plain text search, so the spacing must match too: "version": "0.51.3".
  if (read_file(package).find(std::string("\"version\": \"") + kAedesVersion + "\"") == std::string::npos)
    throw std::runtime_error(std::string("aedes ") + kAedesVersion + " is not installed in " + modules_ +
                             " (scripts/test.sh installs it)");
  start();
}

AedesBroker::~AedesBroker() { stop(); }

void AedesBroker::start(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return;
  pid_ = spawn({"/usr/bin/env", "NODE_PATH=" + modules_, find_program("node"), kScript, address_, std::to_string(port_)},
               dir_.file("broker.log"));
  // An exited child ends the wait early, so the port is tried once more to tell the two outcomes
  // apart.
  bool ready = poll_until([&] { return port_open(address_, port_) || has_exited(pid_); }, timeout, 20ms) &&
               port_open(address_, port_);
  if (!ready) {
    // A throw out of the constructor skips the destructor, so the child must be ended here.
    stop_process(pid_, 1000ms, 10ms);
    pid_ = -1;
    throw std::runtime_error("aedes did not start:\n" + log());
  }
}

void AedesBroker::stop(std::chrono::milliseconds grace) {
  stop_process(pid_, grace, 10ms);
  pid_ = -1;
}

std::string AedesBroker::log() const { return read_file(dir_.file("broker.log")); }

std::string AedesBroker::version() const {
  const std::string text = log();
  std::size_t at = text.find("aedes "), end = text.find(" listening", at);
  return at == std::string::npos || end == std::string::npos ? "" : text.substr(at, end - at);
}

}  // namespace testing_support
