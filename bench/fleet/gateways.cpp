/*
 * Runs a set of child processes and turns the lines they print into timestamped state for each
 * one. start() spawns a child that writes into a pipe, a single reader thread drains all the pipes
 * through epoll, and take_line() files each complete line under the child's index. That index is
 * shared by gateways_, fds_, partial_ and last_port_, which grow together under mutex_ and never
 * shrink. stop_all() ends the children, then waits for the reader to reach the end of their
 * output.
 */
#include "gateways.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "endpoint.h"
#include "spawn.h"

namespace fleet {

namespace {
bool starts_with(const std::string &text, const char *prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }
}  // namespace

Fleet::Fleet(std::string host_path) : host_path_(std::move(host_path)) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("epoll/pipe failed");
  epoll_event event{};
  event.events = EPOLLIN;
  // The wake pipe is told apart by this value; every other event carries a gateway index.
  event.data.u64 = UINT64_MAX;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_[0], &event);
  reader_ = std::thread([this] { read_loop(); });
}

Fleet::~Fleet() {
  // This must come while the reader still runs: stop_all() waits for open_ to fall to zero, and
  // only the reader lowers it.
  stop_all(5);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  // The reader tests quit_ only on a wake event, so the flag is set before the byte is written.
  char c = 'q';
  ssize_t ignored = ::write(wake_[1], &c, 1);
  (void)ignored;
  reader_.join();
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
  ::close(epoll_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::size_t Fleet::start(const std::string &id, const std::vector<std::string> &arguments,
                         const std::map<std::string, std::string> &env) {
  int pipe_fds[2];
  // Close-on-exec keeps these ends out of children started later; an inherited write end would
  // hold back the end of file.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> argv{host_path_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_t pid = spawn_env(argv, env, "", pipe_fds[1]);
  ::close(pipe_fds[1]);
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  std::size_t index;
  {
    // The entry is complete before epoll learns of the pipe, since the reader may use the index at
    // once.
    std::lock_guard<std::mutex> lock(mutex_);
    index = gateways_.size();
    GatewayState state;
    state.id = id;
    state.pid = pid;
    gateways_.push_back(std::move(state));
    fds_.push_back(pipe_fds[0]);
    partial_.emplace_back();
    last_port_.push_back(0);
    ++open_;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = index;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pipe_fds[0], &event);
  return index;
}

std::size_t Fleet::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gateways_.size();
}

std::vector<GatewayState> Fleet::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gateways_;
}

// Called with mutex_ held.
void Fleet::take_line(std::size_t index, const std::string &line, double when) {
  GatewayState &g = gateways_[index];
  g.tail.push_back(line);
  if (g.tail.size() > 40) g.tail.pop_front();
  if (starts_with(line, "dataUrl:")) {
    std::size_t at = line.find(", port:");
    // The offset 7 is the length of ", port:", so "dataUrl: x, port:1883" gives 1883. The port is
    // kept because it is wanted later, at the connected line.
    if (at != std::string::npos) last_port_[index] = std::atoi(line.c_str() + at + 7);
  } else if (starts_with(line, "[cloud] connected;")) {
    // Both vectors grow together, so equal positions describe the same connection; the port is 0
    // if no settings line named one before.
    g.connected.push_back(when);
    g.connected_port.push_back(last_port_[index]);
  } else if (starts_with(line, "[cloud] disconnected (") && line.find("(requested)") == std::string::npos) {
    g.lost.push_back(when);
  } else if (starts_with(line, "[local] subscribed to")) {
    g.local_subscribed = true;
  } else if (starts_with(line, "[cloud] not back")) {
    ++g.ended_by_timer;
    g.timer_ended.push_back(when);
  } else if (starts_with(line, "[cloud] starting again in")) {
    g.run_ended.push_back(when);
  } else if (starts_with(line, "[cloud] subscribed to")) {
    g.subscribed.push_back(when);
  } else if (starts_with(line, "[bridge] dropped")) {
    ++g.drop_lines;
  } else if (starts_with(line, "[bridge] cloud messages:")) {
    unsigned long long a = 0, d = 0, r = 0, x = 0;
    if (std::sscanf(line.c_str(), "[bridge] cloud messages: %llu accepted, %llu delivered, %llu sent again, %llu dropped",
                    &a, &d, &r, &x) == 4) {
      g.totals = true;
      g.accepted = a;
      g.delivered = d;
      g.resent = r;
      g.dropped = x;
    }
  }
}

void Fleet::read_loop() {
  std::vector<epoll_event> events(256);
  char buffer[65536];
  for (;;) {
    int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) continue;
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == UINT64_MAX) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quit_) return;
        continue;
      }
      const std::size_t index = events[k].data.u64;
      int fd;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock is needed even for this read, as start() may be reallocating the vector.
        fd = fds_[index];
      }
      for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;  // EAGAIN: all read for now
        // Each read has its own time: one taken per epoll_wait would put
        // the lines of up to 256 pipes, read one after the other, at once.
        const double when = now_seconds();
        std::lock_guard<std::mutex> lock(mutex_);
        if (got == 0) {
          epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          // The -1 keeps the destructor from closing the descriptor a second time.
          fds_[index] = -1;
          --open_;
          break;
        }
        std::string &partial = partial_[index];
        partial.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0, end;
        // A read may end inside a line: "ab" followed by "c\nde" yields the line "abc" and leaves
        // "de" for the next read.
        while ((end = partial.find('\n', start)) != std::string::npos) {
          take_line(index, partial.substr(start, end - start), when);
          start = end + 1;
        }
        partial.erase(0, start);
      }
    }
  }
}

void Fleet::stop_all(double grace_s) {
  std::vector<std::size_t> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < gateways_.size(); ++i)
      if (!gateways_[i].exited) {
        ::kill(gateways_[i].pid, SIGTERM);
        running.push_back(i);
      }
  }
  // One deadline serves all the children, so the grace period does not add up over the fleet.
  const double deadline = now_seconds() + grace_s;
  while (!running.empty()) {
    std::vector<std::size_t> still;
    for (std::size_t i : running) {
      pid_t pid;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pid = gateways_[i].pid;
      }
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || done < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        gateways_[i].exited = true;
        gateways_[i].status = done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else {
        // A killed child stays on the list until a later waitpid() reaps it.
        if (now_seconds() > deadline) ::kill(pid, SIGKILL);
        still.push_back(i);
      }
    }
    running.swap(still);
    if (!running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Their last lines are in the pipes until the reader has taken them.
  for (int i = 0; i < 250; ++i) {
    {
      // At most 250 rounds of 20 ms, about 5 s, so a pipe still held open elsewhere cannot block
      // the stop forever.
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_ == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace fleet
