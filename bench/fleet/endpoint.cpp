/*
 * Serves the server-info document over HTTP on loopback with two threads. One owns the client
 * connections, cuts their input into requests and answers each with a challenge, a document or a
 * 503. The other keeps probing the nodes, and the two meet in the atomic liveness flags. A node is
 * named if its probe succeeds and it has not been taken out. Shutdown sets a flag that both
 * threads watch, and a pipe wakes the one blocked in poll.
 */
#include "endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "digest_auth.h"
#include "loopback.h"

namespace fleet {

namespace {

constexpr const char *kRealm = "fleet";

std::string lower(std::string text) {
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The gateway id of a body like {"gwID":"FLEET0001"}.
std::string gateway_of(const std::string &body) {
  // The match is literal, so a space after the colon finds nothing. A missing or unterminated id
  // gives an empty string.
  const std::string key = "\"gwID\":\"";
  std::size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  std::size_t end = body.find('"', at);
  return end == std::string::npos ? "" : body.substr(at, end - at);
}

bool send_all(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would end the
    // process. One send may take just part of the data, hence the running offset.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string response(int status, const char *reason, const std::string &extra_headers, const std::string &body) {
  // Extra headers must bring their own line ends. The length tells the client where the body stops
  // while the connection stays open.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

double now_seconds() {
  // Steady time has no calendar meaning, but differences between values from this function hold
  // even if the system clock is set.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Endpoint::Endpoint(std::vector<NodeAddress> nodes, std::string user, std::string password, std::string broker_user,
                   std::string broker_password)
    : nodes_(std::move(nodes)),
      user_(std::move(user)),
      password_(std::move(password)),
      broker_user_(std::move(broker_user)),
      broker_password_(std::move(broker_password)),
      alive_(new std::atomic<bool>[nodes_.size()]),
      out_(new std::atomic<bool>[nodes_.size()]) {
  // The flags are given values here, before either thread can read them.
  for (std::size_t i = 0; i < nodes_.size(); ++i) out_[i] = false;
  std::random_device device;
  // These 16 hex digits mark the nonces of this instance, so they can be recognised later without
  // a list of those issued.
  nonce_prefix_ = md5_hex(std::to_string(device()) + std::to_string(device())).substr(0, 16);
  // A first probe is made here, so early requests see real liveness instead of waiting for the
  // checker's first round.
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    alive_[i] = testing_support::port_open(nodes_[i].check_host, nodes_[i].check_port);
  listen_fd_ = testing_support::listen_tcp("127.0.0.1", port_, 4096);
  // Accepted in a loop until none is left, so it must not block.
  fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  // The threads start last because they use the socket, pipe and flags set up above.
  server_ = std::thread([this] { serve(); });
  checker_ = std::thread([this] { check(); });
}

Endpoint::~Endpoint() {
  // Set before the byte is written, so that the server thread finds it true on waking. The
  // descriptors are closed after both joins, when no thread uses them.
  quit_ = true;
  char c = 'q';
  ssize_t ignored = ::write(wake_[1], &c, 1);
  (void)ignored;
  server_.join();
  checker_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string Endpoint::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/serverinfo"; }

std::vector<double> Endpoint::answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

void Endpoint::check() {
  while (!quit_) {
    for (std::size_t i = 0; i < nodes_.size() && !quit_; ++i)
      alive_[i] = testing_support::port_open(nodes_[i].check_host, nodes_[i].check_port);
    // Twenty slices of 10 ms make the 200 ms pause, while a shutdown waits for about one slice at
    // most.
    for (int i = 0; i < 20 && !quit_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs on the server thread. The caller presets keep_open to true, and the 503 branch is the one
// place that clears it.
std::string Endpoint::answer(const std::string &method, const std::string &authorization, const std::string &body,
                             bool &keep_open) {
  auto nonce_ok = [this](const std::string &nonce) { return nonce.compare(0, nonce_prefix_.size(), nonce_prefix_) == 0; };
  if (authorization.empty() || !digest_valid(authorization, method, user_, password_, kRealm, nonce_ok)) {
    // A request without credentials is the normal first step of Digest, so it gets a challenge but
    // is not counted as refused.
    if (!authorization.empty()) ++refused_;
    const std::string nonce = nonce_prefix_ + std::to_string(++nonce_counter_);
    return response(401, "Unauthorized",
                    std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", nonce=\"" + nonce +
                        "\", algorithm=MD5, qop=\"auth\"\r\n",
                    "{}");
  }
  // The next live node in turn.
  const std::size_t count = nodes_.size();
  std::size_t chosen = count;
  // The turn carries on from the previous request and at most one full round is tried. With 3
  // nodes, a turn of 4 and node 1 dead, index 1 is skipped, 2 is chosen, and the turn is left at
  // 6.
  for (std::size_t tries = 0; tries < count && chosen == count; ++tries) {
    std::size_t i = turn_++ % count;
    if (alive_[i] && !out_[i]) chosen = i;
  }
  if (chosen == count) {
    keep_open = false;
    return response(503, "Service Unavailable", "", "{\"resultCode\":\"503\"}");
  }
  const NodeAddress &node = nodes_[chosen];
  const std::string gwid = gateway_of(body);
  const std::string document = R"({"resultCode":"0","data":{"deviceKey":"DK)" + gwid + R"(","mqsUrl":{"port":")" +
                               std::to_string(node.port) + R"(","user":")" + broker_user_ + R"(","host":")" +
                               node.host + R"(","passwd":")" + broker_password_ +
                               R"("},"salt":"s"},"mqsUrl":{"ssl":1,"qos":1,"encrypt":0}})";
  {
    // Other threads may copy the list meanwhile. The time is taken when the document is built,
    // before it is sent.
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(now_seconds());
  }
  return response(200, "OK", "", document);
}

void Endpoint::serve() {
  struct Client {
    std::string in;
  };
  std::map<int, Client> clients;
  while (!quit_) {
    // Rebuilt each round with fixed places: the wake pipe at 0, the listener at 1 and the clients
    // from 2. The wake byte is not read, since its arrival ends the poll and the flag ends the
    // loop.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (auto &[fd, client] : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // The lookup itself creates the empty entry. The new socket is first polled in the next
        // round.
        clients[fd];
      }
    }
    for (std::size_t k = 2; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      const int fd = fds[k].fd;
      Client &client = clients[fd];
      char buffer[16384];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero bytes mean that the peer has closed; a read that would block or was interrupted
      // leaves the connection open.
      bool open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
      if (n > 0) client.in.append(buffer, static_cast<std::size_t>(n));
      // Every whole request in the buffer gets its answer.
      for (;;) {
        std::size_t head_end = client.in.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        std::string head = client.in.substr(0, head_end);
        // Stays 0 when there is no Content-Length, so such a request ends with its headers.
        std::size_t length = 0;
        std::string authorization, method = head.substr(0, head.find(' '));
        std::size_t line_start = head.find("\r\n");
        while (line_start != std::string::npos) {
          line_start += 2;
          std::size_t line_end = head.find("\r\n", line_start);
          std::string line = head.substr(line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
          std::size_t colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
            if (name == "authorization") authorization = value;
          }
          line_start = line_end;
        }
        // The 4 is the blank line's CRLF pair. With the head ending at 120 and a body of 20,
        // nothing is done until 144 bytes are there, and the partial input waits for the next
        // read.
        if (client.in.size() < head_end + 4 + length) break;
        std::string body = client.in.substr(head_end + 4, length);
        // What follows is kept, so a second request sent along with this one is handled in the
        // next pass.
        client.in.erase(0, head_end + 4 + length);
        bool keep = true;
        if (!send_all(fd, answer(method, authorization, body, keep)) || !keep) open = false;
      }
      if (!open) {
        ::close(fd);
        clients.erase(fd);
      }
    }
  }
  for (auto &[fd, client] : clients) ::close(fd);
}

}  // namespace fleet
