#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

sockaddr_in endpoint(const std::string &address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

struct Pair {
  int client;
  int upstream;  // -1 for a connection accepted while black-holed
  bool starved = false;  // data in both directions is dropped
  std::size_t budget[2] = {0, 0};
  bool closed = false;
};

}  // namespace

TcpProxy::TcpProxy(const std::string &listen_address, int listen_port, const std::string &target_address,
                   int target_port)
    : address_(listen_address), target_address_(target_address), target_port_(target_port) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = endpoint(listen_address, listen_port);
  if (bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listener_, 16) != 0)
    throw std::runtime_error("proxy cannot listen on " + listen_address);
  socklen_t len = sizeof sa;
  getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  if (pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpProxy::cut() {
  cut_ = true;
  (void)!write(wake_[1], "x", 1);
  while (cut_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TcpProxy::blackhole(bool on) {
  blackhole_ = on;
  (void)!write(wake_[1], "x", 1);
}

void TcpProxy::throttle(std::size_t bytes_per_second) { rate_ = bytes_per_second; }

void TcpProxy::run() {
  std::list<Pair> pairs;
  auto close_pair = [](Pair &p) {
    close(p.client);
    if (p.upstream >= 0) close(p.upstream);
    p.closed = true;
  };
  constexpr int kTickMs = 50;
  auto last_refill = std::chrono::steady_clock::now();
  while (!stop_) {
    if (cut_) {
      for (auto &p : pairs) close_pair(p);
      pairs.clear();
      cut_ = false;
    }
    const std::size_t rate = rate_;
    auto now = std::chrono::steady_clock::now();
    if (now - last_refill >= std::chrono::milliseconds(kTickMs)) {
      last_refill = now;
      for (auto &p : pairs) p.budget[0] = p.budget[1] = rate ? std::max<std::size_t>(1, rate * kTickMs / 1000) : 0;
    }
    if (blackhole_)
      for (auto &p : pairs) p.starved = true;

    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::vector<std::pair<Pair *, int>> owners;  // pair and direction of each further entry
    for (auto &p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      owners.push_back({&p, 0});
      if (p.upstream >= 0) {
        fds.push_back({p.upstream, POLLIN, 0});
        owners.push_back({&p, 1});
      }
    }
    // A throttled direction with no budget left waits for the next tick.
    for (std::size_t i = 0; i < owners.size(); ++i) {
      Pair &p = *owners[i].first;
      if (rate && !p.starved && p.budget[owners[i].second] == 0) fds[i + 2].events = 0;
    }
    poll(fds.data(), fds.size(), kTickMs);
    // A new rate applies from the next pass; poll's level-triggered events
    // come back then.
    if (rate_ != rate) {
      for (auto &p : pairs) p.budget[0] = p.budget[1] = 0;
      continue;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      (void)!read(wake_[0], drain, sizeof drain);
    }
    if (fds[0].revents & POLLIN) {
      int client = accept(listener_, nullptr, nullptr);
      if (client >= 0) {
        ++accepted_;
        int upstream = -1;
        if (!blackhole_) {
          upstream = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in sa = endpoint(target_address_, target_port_);
          if (connect(upstream, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(upstream);
            close(client);
            client = -1;
          }
        }
        if (client >= 0) pairs.push_back({client, upstream, upstream < 0});
      }
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
      auto [pair, direction] = owners[i];
      if (pair->closed || !(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = direction == 0 ? pair->client : pair->upstream;
      int to = direction == 0 ? pair->upstream : pair->client;
      char buffer[16384];
      std::size_t want = sizeof buffer;
      if (rate && !pair->starved) want = std::min(want, pair->budget[direction]);
      ssize_t n = read(from, buffer, want);
      if (n <= 0) {
        close_pair(*pair);
        continue;
      }
      if (pair->starved) continue;
      if (rate) pair->budget[direction] -= static_cast<std::size_t>(n);
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          close_pair(*pair);
          break;
        }
        sent += w;
      }
    }
    pairs.remove_if([](const Pair &p) { return p.closed; });
  }
  for (auto &p : pairs) close_pair(p);
}

}  // namespace testing_support
