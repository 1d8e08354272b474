// Temporary folders, the processes the fixtures start (servers and host
// child processes, each stopped by its process id), captured output and the
// process state the libraries change (signals, environment). Failures throw
// std::runtime_error with what went wrong: a test fails loudly with it, a
// benchmark ends with it.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// A private temporary folder, removed with its content.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "links-");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes `content` to `name` in the folder, readable by all; its path.
  std::string write(const std::string &name, const std::string &content) const;

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
// How often `needle` stands in `text`, occurrences not overlapping.
std::size_t count_of(const std::string &text, const std::string &needle);

// The full path of a program on PATH or in the system folders; throws,
// naming it, when it is not installed.
std::string find_program(const std::string &name);

// Starts `argv` with standard output and error going to `log`; with
// `affinity`, the child runs on those processors only; with `input`, it
// reads that descriptor as its standard input; with `output`, both its
// standard output and error are that descriptor instead of `log`. Returns
// the pid.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, const cpu_set_t *affinity = nullptr,
            int input = -1, int output = -1);
// Runs `argv` to its end with `input` on its standard input; throws with
// its output when it fails. Secrets go in this way, never on a command
// line, where any user of the machine could read them.
void run_program(const std::vector<std::string> &argv, const std::string &log, const std::string &input = "");
// True when child `pid` has ended (and reaps it), or is no child of ours.
bool has_exited(pid_t pid);
// SIGTERM, then SIGKILL after `grace`; reaps the process.
void stop_process(pid_t pid, std::chrono::milliseconds grace = 5000ms, std::chrono::milliseconds step = 10ms);

// `timeout` stretched by the build's factor for slow targets (emulators):
// every wait of the fixtures goes through it, so the limits written in the
// tests are those of a native run.
std::chrono::milliseconds scaled(std::chrono::milliseconds timeout);

// Checks `ready` every `step` until it holds or `timeout` (scaled) passes.
bool poll_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = 20ms);

// Every start function of the libraries ignores SIGCHLD for the whole
// process; the fixtures need it back to reap the servers they start.
void restore_sigchld();
struct RestoreSigchld {
  ~RestoreSigchld() { restore_sigchld(); }
};

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string> &value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Points standard output and error at `out` and `err` (closing those; they
// may be the same descriptor), keeping the previous ones in `saved_out` and
// `saved_err` for restore_output().
void redirect_output(int out, int err, int &saved_out, int &saved_err);
void restore_output(int saved_out, int saved_err);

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

// One call of a library function in this process: its result, what it
// wrote, and how long it took.
struct Outcome {
  int result;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took;
};

template <class F>
Outcome captured(F &&call) {
  Capture capture;
  const auto start = std::chrono::steady_clock::now();
  const int result = call();
  const auto took = std::chrono::steady_clock::now() - start;
  return {result, capture.out(), capture.err(), took};
}

}  // namespace testing_support
