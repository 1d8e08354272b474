// Temporary folders and the programs the fixtures start, each stopped by its
// process id. Failures throw std::runtime_error with what went wrong.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fixture {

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

// The full path of a program on PATH or in the system folders.
std::string find_program(const std::string &name);

// Starts `argv` with standard output and error going to `log`; with
// `affinity`, the child runs on those processors only.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, const cpu_set_t *affinity = nullptr);
// True when child `pid` has ended (and reaps it), or is no child of ours.
bool has_exited(pid_t pid);
// SIGTERM, then SIGKILL after `grace`; reaps the process.
void stop_process(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds step);

// Checks `ready` every `step` until it holds or `timeout` passes.
bool poll_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step);

// Points standard output and error at `out` and `err` (closing those; they
// may be the same descriptor), keeping the previous ones in `saved_out` and
// `saved_err` for restore_output().
void redirect_output(int out, int err, int &saved_out, int &saved_err);
void restore_output(int saved_out, int saved_err);

}  // namespace fixture
