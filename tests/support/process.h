// Processes the tests start: servers and host child processes. Everything
// is stopped by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "processes.h"

namespace testing_support {

using namespace std::chrono_literals;

// A private temporary folder, removed with its content, and whole files.
using fixture::read_file;
using fixture::TempDir;

// The full path of a program on PATH or in the system folders; fails the
// test loudly when it is missing.
std::string find_program(const std::string &name);

// Starts `argv` with its output going to `log`; returns the pid.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log);
// SIGTERM, then SIGKILL after `grace`; reaps the process.
void stop_process(pid_t pid, std::chrono::milliseconds grace = 5000ms);

// Polls `ready` every 20 ms until it holds or `timeout` passes.
bool poll_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout);

// A host child process running `body` with its standard output and error
// in files, so the tests can read exactly what the library wrote.
class Child {
 public:
  explicit Child(const std::function<int()> &body);
  ~Child();
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits for `needle` in the output or error stream.
  bool wait_out(const std::string &needle, std::chrono::milliseconds timeout = 10000ms) const;
  bool wait_err(const std::string &needle, std::chrono::milliseconds timeout = 10000ms) const;
  // The exit code, or -1 when the child did not exit within `timeout`
  // (it is then killed) or died from a signal.
  int wait(std::chrono::milliseconds timeout = 30000ms);
  void kill(int signal);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// Runs `body` to its end in a child process.
struct ChildResult {
  int code;
  std::string out;
  std::string err;
};
ChildResult run_child(const std::function<int()> &body, std::chrono::milliseconds timeout = 30000ms);

// Standard output and error of this process, captured for the life of the
// object.
class Capture {
 public:
  Capture();
  ~Capture();
  std::string out() const;
  std::string err() const;

 private:
  TempDir dir_;
  int saved_out_, saved_err_;
};

}  // namespace testing_support
