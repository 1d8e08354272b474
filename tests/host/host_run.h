// gateway-host as a process of the test's own, with its output in a file
// that the test reads while it runs.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"

namespace host_test {

using namespace std::chrono_literals;

using testing_support::count_of;

class HostRun {
 public:
  // The environment of the test process at this moment goes with it.
  explicit HostRun(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{GATEWAY_HOST_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = testing_support::spawn(argv, dir_.file("host.log"));
  }
  ~HostRun() {
    if (pid_ > 0) testing_support::stop_process(pid_);
  }
  HostRun(const HostRun &) = delete;
  HostRun &operator=(const HostRun &) = delete;

  std::string log() const { return testing_support::read_file(dir_.file("host.log")); }
  std::size_t count(const std::string &needle) const { return count_of(log(), needle); }
  // The seconds of the first line that starts "<prefix>1.2 s"; -1 when none.
  double seconds_after(const std::string &prefix) const {
    const std::string text = log();
    const auto at = text.find(prefix);
    return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + prefix.size(), nullptr);
  }
  // Waits until `needle` has appeared at least `times` times.
  bool wait_for(const std::string &needle, std::size_t times = 1, std::chrono::milliseconds timeout = 30000ms) const {
    return testing_support::poll_until([&] { return count(needle) >= times; }, timeout);
  }
  // Nothing once the run has been reaped (a pid of -1 would signal every
  // process of the user).
  void send(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // Whether it has not ended yet (an ended host is left to wait() to reap).
  bool running() const {
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // SIGTERM; the exit status, or -1 when it did not end within 20 s.
  int stop() {
    ::kill(pid_, SIGTERM);
    return wait(20000ms);
  }
  // The exit status of a run that ends by itself, or -1 when it did not
  // end within `timeout`.
  int wait(std::chrono::milliseconds timeout) {
    int status = 0;
    bool ended = testing_support::poll_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  testing_support::TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace host_test
