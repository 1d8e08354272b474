/*
 * Serves loopback sockets that misbehave on request, each from one background thread around a poll
 * loop. ServedListener owns the socket, the thread and the wake pipe; TcpProxy and HangUpServer
 * each hand it their run() as the body. Callers of the proxy only set atomics, and its thread
 * alone touches the connections, so no lock is needed. A change takes effect when the loop comes
 * round, which a byte in the wake pipe hastens.
 */
#include "tcp_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <stdexcept>
#include <vector>

#include "loopback.h"

namespace testing_support {

namespace {

// Reads the first packet a client sends, for at most `timeout_ms`: true
// when it is a whole MQTT CONNECT (type 1, then the remaining length).
bool read_connect(int fd, int timeout_ms) {
  std::vector<unsigned char> data;
  // One deadline for the whole packet, so a client that sends a byte at a time cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // 0x10 is type 1 with its flag bits zero. A TLS ClientHello starts with 0x16 and is turned
    // down at its first byte.
    if (!data.empty() && data[0] != 0x10) return false;
    // The remaining length: up to four bytes of seven bits each.
    std::size_t length = 0, header = 1;
    bool length_known = false;
    for (std::size_t i = 1; i < data.size() && i <= 4; ++i) {
      // Low seven bits first: after 0x10, the bytes 0x96 0x01 give 22 + (1 << 7) = 150 with a
      // header of 3, so the packet is whole at 153 bytes. It is worked out anew after each read,
      // as TCP may split the packet anywhere.
      length |= static_cast<std::size_t>(data[i] & 0x7f) << (7 * (i - 1));
      if (!(data[i] & 0x80)) {
        header = i + 1;
        length_known = true;
        break;
      }
    }
    if (length_known && data.size() >= header + length) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    unsigned char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.insert(data.end(), buffer, buffer + n);
  }
}

// One proxied connection with both its sockets. Only the proxy's thread uses it.
struct Pair {
  int client;
  int upstream;  // -1 for a connection accepted while black-holed
  bool starved = false;  // data in both directions is dropped
  // Bytes each direction may still pass in this tick while a rate is set: 0 is client to upstream,
  // 1 the way back.
  std::size_t budget[2] = {0, 0};
  bool closed = false;
};

}  // namespace

ServedListener::ServedListener(const std::string &address, int port)
    : port_(port), fd_(listen_tcp(address, port_)) {
  if (pipe(wake_) != 0) {
    // The destructor will not run after this throw, so the socket is closed by hand.
    close(fd_);
    throw std::runtime_error("pipe failed");
  }
}

ServedListener::~ServedListener() {
  // The thread must be joined before its descriptors close, or it could poll numbers that already
  // belong to something else.
  stop();
  close(fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void ServedListener::serve(std::function<void()> body) { thread_ = std::thread(std::move(body)); }

void ServedListener::stop() {
  // Set before the wake, so the woken loop finds it. A second call does no harm, since the thread
  // is no longer joinable.
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
}

void ServedListener::wake() { (void)!write(wake_[1], "x", 1); }

TcpProxy::TcpProxy(const std::string &listen_address, int listen_port, const std::string &target_address,
                   int target_port)
    : address_(listen_address),
      target_address_(target_address),
      target_port_(target_port),
      listener_(listen_address, listen_port) {
  listener_.serve([this] { run(); });
}

TcpProxy::~TcpProxy() { listener_.stop(); }

void TcpProxy::cut() {
  // The proxy's thread clears the flag after closing the connections, so on return they are gone.
  // That thread must be running, or the wait does not end.
  cut_ = true;
  listener_.wake();
  while (cut_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TcpProxy::blackhole(bool on) {
  blackhole_ = on;
  listener_.wake();
}

// Sends no wake: the loop reads the rate at least once a tick when idle.
void TcpProxy::throttle(std::size_t bytes_per_second) { rate_ = bytes_per_second; }

void TcpProxy::run() {
  std::list<Pair> pairs;
  auto close_pair = [](Pair &p) {
    close(p.client);
    if (p.upstream >= 0) close(p.upstream);
    // Only marks the pair; it leaves the list at the end of the pass, because `owners` still
    // points to it.
    p.closed = true;
  };
  constexpr int kTickMs = 50;
  auto last_refill = std::chrono::steady_clock::now();
  while (!listener_.stopping()) {
    if (cut_) {
      for (auto &p : pairs) close_pair(p);
      pairs.clear();
      cut_ = false;
    }
    // One copy for the whole pass, so the budgets and the reads below agree on the limit.
    const std::size_t rate = rate_;
    auto now = std::chrono::steady_clock::now();
    if (now - last_refill >= std::chrono::milliseconds(kTickMs)) {
      last_refill = now;
      // Set, not added, so an idle connection saves up no burst. 10000 bytes a second gives 10000
      // * 50 / 1000 = 500 a tick; the minimum of 1 keeps a tiny rate from stopping the flow.
      for (auto &p : pairs) p.budget[0] = p.budget[1] = rate ? std::max<std::size_t>(1, rate * kTickMs / 1000) : 0;
    }
    if (blackhole_)
      for (auto &p : pairs) p.starved = true;

    // The listener and the wake pipe take the first two places, so owners[i] belongs to fds[i +
    // 2].
    std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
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
      // What is left from a high rate must not be spent under a low one: 5000 bytes a tick at
      // 100000 a second would be far above the 50 due at 1000.
      for (auto &p : pairs) p.budget[0] = p.budget[1] = 0;
      continue;
    }
    // The pipe is emptied, or each later poll would return at once.
    if (fds[1].revents & POLLIN) {
      char drain[64];
      (void)!read(listener_.wake_fd(), drain, sizeof drain);
    }
    if (fds[0].revents & POLLIN) {
      int client = accept(listener_.fd(), nullptr, nullptr);
      if (client >= 0) {
        // Counted before the upstream connect, so a client whose target refuses still counts.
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
        // Not in `owners` yet, so it is served from the next pass. Without an upstream it is
        // starved from the start and stays so.
        if (client >= 0) pairs.push_back({client, upstream, upstream < 0});
      }
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
      auto [pair, direction] = owners[i];
      // The other direction may have closed this pair earlier in the same pass; its descriptors
      // must not be used again.
      if (pair->closed || !(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = direction == 0 ? pair->client : pair->upstream;
      int to = direction == 0 ? pair->upstream : pair->client;
      char buffer[16384];
      std::size_t want = sizeof buffer;
      if (rate && !pair->starved) want = std::min(want, pair->budget[direction]);
      ssize_t n = read(from, buffer, want);
      if (n <= 0) {
        // End of stream or an error on one side closes both; there is no half-closed state.
        close_pair(*pair);
        continue;
      }
      // Read and thrown away, so the sender's data is still acknowledged and it sees no error.
      if (pair->starved) continue;
      if (rate) pair->budget[direction] -= static_cast<std::size_t>(n);
      for (ssize_t sent = 0; sent < n;) {
        // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished receiver
        // into an error instead of a SIGPIPE that would end the test process.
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

HangUpServer::HangUpServer(const std::string &address, int port) : listener_(address, port) {
  listener_.serve([this] { run(); });
}

HangUpServer::~HangUpServer() { listener_.stop(); }

void HangUpServer::run() {
  while (!listener_.stopping()) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
    // No timeout, so stop() depends on the wake byte to end the wait. Nothing drains it, as only
    // stop() writes one here.
    if (poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN)) continue;
    int client = accept(listener_.fd(), nullptr, nullptr);
    if (client < 0) continue;
    // One client at a time, for up to five seconds each. Silence, an early close and a packet that
    // is not a CONNECT count as others.
    ++(read_connect(client, 5000) ? connects_ : others_);
    close(client);
  }
}

}  // namespace testing_support
