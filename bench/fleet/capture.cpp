#include "capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>

#include "endpoint.h"
#include "spawn.h"

namespace fleet {

namespace {
constexpr const char *kTshark = "/usr/bin/tshark";

double realtime_seconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
}  // namespace

bool Capture::available() { return access(kTshark, X_OK) == 0; }

Capture::Capture(const std::vector<int> &ports) {
  if (!available()) throw std::runtime_error(std::string("no ") + kTshark + " to count attempts at the broker");
  // A SYN without ACK: the first packet of a connect, refused or not.
  std::string filter = "tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn and (";
  for (std::size_t i = 0; i < ports.size(); ++i)
    filter += (i ? " or " : "") + std::string("dst port ") + std::to_string(ports[i]);
  filter += ")";
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  epoch_to_steady_ = realtime_seconds() - now_seconds();
  pid_ = spawn_env({kTshark, "-i", "lo", "-n", "-l", "-B", "64", "-f", filter, "-T", "fields", "-e", "frame.time_epoch",
                    "-e", "tcp.srcport", "-e", "tcp.dstport"},
                   {}, "", pipe_fds[1]);
  ::close(pipe_fds[1]);
  fd_ = pipe_fds[0];
  reader_ = std::thread([this] { read_loop(fd_); });
  for (int i = 0; i < 1500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (capturing_) return;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string said;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    said = said_;
  }
  finish();
  throw std::runtime_error("tshark does not capture on lo: " + said);
}

Capture::~Capture() { finish(); }

void Capture::finish() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();  // its pipe ends with tshark
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Capture::read_loop(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    partial.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0, end;
    std::lock_guard<std::mutex> lock(mutex_);
    while ((end = partial.find('\n', start)) != std::string::npos) {
      const std::string line = partial.substr(start, end - start);
      start = end + 1;
      double epoch = 0;
      int source = 0, port = 0;
      if (std::sscanf(line.c_str(), "%lf %d %d", &epoch, &source, &port) == 3) {
        attempts_.push_back({epoch - epoch_to_steady_, port, source});
      } else {
        if (line.find("Capturing on") != std::string::npos) capturing_ = true;
        if (said_.size() < 2000) said_ += line + "\n";
      }
    }
    partial.erase(0, start);
  }
}

std::vector<double> Capture::attempts(const std::set<int> &ports, double from, double to) const {
  std::vector<double> times;
  std::map<std::pair<int, int>, double> last;  // (port, source port) -> its last SYN
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Attempt &a : attempts_) {
    if (a.when < from || a.when > to || !ports.count(a.port)) continue;
    // A SYN sent again from the same source port within 3 s is the same
    // connect (the kernel retransmits after 1 s, 3 s).
    auto [it, fresh] = last.emplace(std::make_pair(a.port, a.source), a.when);
    if (!fresh && a.when - it->second < 3) continue;
    it->second = a.when;
    times.push_back(a.when);
  }
  return times;
}

}  // namespace fleet
