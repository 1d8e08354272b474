#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testing_support {

std::string find_program(const std::string &name) {
  try {
    return fixture::find_program(name);
  } catch (const std::runtime_error &e) {
    ADD_FAILURE() << e.what();
    throw;
  }
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log) { return fixture::spawn(argv, log); }

void stop_process(pid_t pid, std::chrono::milliseconds grace) { fixture::stop_process(pid, grace, 10ms); }

bool poll_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
  return fixture::poll_until(ready, timeout, 20ms);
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
  int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fixture::redirect_output(out, err, saved_out_, saved_err_);
}

Capture::~Capture() { fixture::restore_output(saved_out_, saved_err_); }

std::string Capture::out() const {
  std::fflush(stdout);
  return read_file(dir_.file("out"));
}

std::string Capture::err() const {
  std::fflush(stderr);
  return read_file(dir_.file("err"));
}

}  // namespace testing_support
