/*
 * Makes temporary folders and runs helper programs as child processes. The pid that spawn()
 * returns stays with the caller until has_exited() or stop_process() reaps it, and poll_until() is
 * the waiting loop for conditions that have no event to block on. redirect_output() and
 * restore_output() are a pair: the second needs the two descriptors that the first saved.
 */
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fixture {

TempDir::TempDir(const std::string &prefix) {
  // mkdtemp() replaces the six X in place, so the string must be writable and holds the real path
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  path_ = pattern;
  // A broker started as root may switch users: let it read its files.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which would end the program
  // from inside a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
  std::string path = file(name);
  // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the path is handed out.
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), 0644);
  return path;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string find_program(const std::string &name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The system folders come last, so a program found through PATH wins.
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("required program '" + name + "' is not installed");
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log, const cpu_set_t *affinity) {
  // Built before the fork: the child of a threaded process should only
  // make system calls.
  std::vector<char *> args;
  // A cross build starts everything through its emulator helper: the
  // build's own programs are the target's and need qemu-user, the helper
  // runs this machine's programs (brokers, servers) as they are.
  static const std::string emulator = LINKS_EMULATOR;
  if (!emulator.empty()) args.push_back(const_cast<char *>(emulator.c_str()));
  // The pointers borrow the strings of argv, which outlive the execv() call.
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    if (affinity) sched_setaffinity(0, sizeof *affinity, affinity);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(args[0], args.data());
    // Reached when execv() failed. _exit() skips the exit handlers and stdio buffers inherited
    // from the parent; the caller learns of the failure only through status 127.
    _exit(127);
  }
  return pid;
}

bool has_exited(pid_t pid) {
  int status;
  // waitpid() gives 0 while the child runs, its pid once it has ended and -1 when there is no such
  // child; the last two both count as exited.
  return waitpid(pid, &status, WNOHANG) != 0;
}

void stop_process(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds step) {
  // kill() takes 0 and negative numbers as process groups, so a pid that was never set must not
  // reach it.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(step);
  }
}

bool poll_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it gets one try even with a timeout of zero.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

void redirect_output(int out, int err, int &saved_out, int &saved_err) {
  // Text still buffered belongs to the old destination and has to leave before the descriptors
  // change.
  std::fflush(nullptr);
  saved_out = dup(1);
  saved_err = dup(2);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  if (err != out) close(err);
}

void restore_output(int saved_out, int saved_err) {
  std::fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
}

}  // namespace fixture
