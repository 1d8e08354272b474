#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "links-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Brokers started as root may run as another user: let them read it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
  std::string path = file(name);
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
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << "required program '" << name << "' is not installed";
  throw std::runtime_error("missing program " + name);
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop_process(pid_t pid, std::chrono::milliseconds grace) {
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
    std::this_thread::sleep_for(10ms);
  }
}

bool poll_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Child::Child(const std::function<int()> &body) {
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int code = 111;
    try {
      code = body();
    } catch (...) {
      code = 112;
    }
    std::fflush(nullptr);
    _exit(code & 0xff);
  }
}

Child::~Child() {
  if (pid_ > 0) wait(0ms);
}

std::string Child::out() const { return read_file(dir_.file("out")); }
std::string Child::err() const { return read_file(dir_.file("err")); }

bool Child::wait_out(const std::string &needle, std::chrono::milliseconds timeout) const {
  return poll_until([&] { return out().find(needle) != std::string::npos; }, timeout);
}

bool Child::wait_err(const std::string &needle, std::chrono::milliseconds timeout) const {
  return poll_until([&] { return err().find(needle) != std::string::npos; }, timeout);
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool done = poll_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!done) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (!done || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void Child::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

ChildResult run_child(const std::function<int()> &body, std::chrono::milliseconds timeout) {
  Child child(body);
  int code = child.wait(timeout);
  return {code, child.out(), child.err()};
}

Capture::Capture() {
  std::fflush(nullptr);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
}

Capture::~Capture() {
  std::fflush(nullptr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
}

std::string Capture::out() const {
  std::fflush(stdout);
  return read_file(dir_.file("out"));
}

std::string Capture::err() const {
  std::fflush(stderr);
  return read_file(dir_.file("err"));
}

}  // namespace testing_support
