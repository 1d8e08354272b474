/*
 * Starts, watches and ends child processes, and moves standard output and error into files that
 * are read back as text. spawn execs a program, while Child forks and runs a function of this
 * process; both leave a pid that must be reaped once, by has_exited, stop_process or Child::wait.
 * Waits for a condition go through poll_until, which stretches its limit by the build's factor.
 * Capture and Child keep their files in a TempDir member, which outlives the destructor's body, so
 * output is restored or the child ended before the files go.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {


TempDir::TempDir(const std::string &prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. It creates the
  // folder for its owner alone, hence the chmod below.
  if (!mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  path_ = pattern;
  // A broker started as root may switch users: let it read its files.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
  std::string path = file(name);
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), 0644);
  return path;
}

std::size_t count_of(const std::string &text, const std::string &needle) {
  std::size_t count = 0;
  // The search resumes behind each hit, so "aa" counts twice in "aaaa", not three times. `needle`
  // must not be empty, since its length is the step.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

std::string read_file(const std::string &path) {
  // A file that cannot be opened gives an empty string, not an error, so pollers may read a log
  // before it exists.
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
  throw std::runtime_error("required program '" + name + "' is not installed");
}

// A program that cannot be executed still yields a pid; the caller sees it only as exit code 127.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, const cpu_set_t *affinity, int input,
            int output) {
  // Built before the fork: the child of a threaded process should only
  // make system calls.
  std::vector<char *> args;
  // A cross build starts everything through its emulator helper: the
  // build's own programs are the target's and need qemu-user, the helper
  // runs this machine's programs (brokers, servers) as they are.
  static const std::string emulator = LINKS_EMULATOR;
  if (!emulator.empty()) args.push_back(const_cast<char *>(emulator.c_str()));
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    if (affinity) sched_setaffinity(0, sizeof *affinity, affinity);
    if (input >= 0) dup2(input, 0);
    // Appending keeps what earlier runs wrote to the same log. Both streams share one descriptor's
    // offset, so their lines do not overwrite each other.
    int fd = output >= 0 ? output : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void run_program(const std::vector<std::string> &argv, const std::string &log, const std::string &input) {
  int pipe_fds[2];
  // Close-on-exec: the child keeps only the read end, as its standard
  // input, and sees the end of the input when this side closes.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  pid_t pid;
  try {
    pid = spawn(argv, log, nullptr, pipe_fds[0]);
  } catch (...) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    throw;
  }
  close(pipe_fds[0]);
  for (std::size_t sent = 0; sent < input.size();) {
    ssize_t n = write(pipe_fds[1], input.data() + sent, input.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Must come before waitpid: a program reading to the end of its input would otherwise wait for
  // this side while this side waits for it.
  close(pipe_fds[1]);
  int status = 0;
  // With SIGCHLD ignored (the libraries' start functions do that) the
  // status is gone; what the program should have made shows the failure
  // then.
  if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    throw std::runtime_error(argv[0] + " failed: " + read_file(log));
}

bool has_exited(pid_t pid) {
  int status;
  // waitpid gives 0 while the child runs, its pid once it has ended, and -1 when there is no such
  // child; the last two both count as ended.
  return waitpid(pid, &status, WNOHANG) != 0;
}

void stop_process(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds step) {
  // Zero and negative pids address process groups or every process in kill(), so the -1 of a
  // process never started must stop here.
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

std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) { return timeout * LINKS_TEST_TIME_SCALE; }

bool poll_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  // `ready` runs at least once, even with a timeout of 0, and once more after the last sleep.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

void restore_sigchld() { std::signal(SIGCHLD, SIG_DFL); }

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string> &value) : name_(std::move(name)) {
  // Copied, because setenv may invalidate the pointer getenv returned. `saved_` stays empty for a
  // variable that was unset, so the destructor unsets it again.
  if (const char *old = std::getenv(name_.c_str())) saved_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (saved_)
    setenv(name_.c_str(), saved_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

void redirect_output(int out, int err, int &saved_out, int &saved_err) {
  // Text still buffered belongs to the old destination and must leave before descriptors 1 and 2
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


Child::Child(const std::function<int()> &body) {
  // Otherwise the child would inherit unwritten text and print it a second time.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // Output to a file is fully buffered by default; line buffering lets wait_out see each line
    // while the child still runs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int code = 111;
    try {
      code = body();
    } catch (...) {
      code = 112;
    }
    std::fflush(nullptr);
    // _exit skips destructors and exit handlers, so the child cannot remove the folder its parent
    // still reads. It does not flush stdio either, hence the fflush above. The mask turns a result
    // of -1 into 255.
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
  // Needs SIGCHLD at its default: when it is ignored the kernel discards the status, waitpid never
  // returns the pid, and the wait runs to its limit and gives -1.
  bool done = poll_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!done) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Forgets the reaped pid, so a later wait() returns -1 and neither kill() nor the destructor can
  // signal a stranger.
  pid_ = -1;
  if (!done || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void Child::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

ChildResult run_child(const std::function<int()> &body, std::chrono::milliseconds timeout) {
  Child child(body);
  // Waiting first makes the files complete; they are read before `child` goes and takes its folder
  // along.
  int code = child.wait(timeout);
  return {code, child.out(), child.err()};
}

Capture::Capture() {
  int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  redirect_output(out, err, saved_out_, saved_err_);
}

Capture::~Capture() { restore_output(saved_out_, saved_err_); }

std::string Capture::out() const {
  // With standard output in a file, recent text may still sit in the stdio buffer; flushing brings
  // it into the file before the read.
  std::fflush(stdout);
  return read_file(dir_.file("out"));
}

std::string Capture::err() const {
  std::fflush(stderr);
  return read_file(dir_.file("err"));
}

}  // namespace testing_support
