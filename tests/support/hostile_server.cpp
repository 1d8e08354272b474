/*
 * Runs a scripted TCP server in a forked child, with one thread for each accepted connection. The
 * listener is bound in the parent, which then waits until the port answers, so a constructed
 * server is ready for use. After the fork the two processes share no variables: the child appends
 * one byte per connection to a file, and the parent takes the count from the file's size.
 */
#include "hostile_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "loopback.h"

namespace testing_support {

namespace {

// The Content-Length of a request head, 0 when it has none.
std::size_t content_length(const std::string &head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading CR LF ties the match to the start of a line, so a name such as x-content-length
  // does not match.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The text searched for is 17 characters long, 2 for CR LF and 15 for the name with its colon;
  // strtoul() skips the blanks before the number.
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

[[noreturn]] void serve(int listener, const HostileServer::Part &part, const std::string &log) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (FILE *f = std::fopen(log.c_str(), "a")) {
      std::fputc('c', f);
      std::fclose(f);
    }
    // A part may block forever, so it must not hold up accept(). Capturing it by reference works
    // because serve() never returns.
    std::thread([fd, &part] {
      part(fd);
      close(fd);
    }).detach();
  }
}

}  // namespace

std::string read_request(int fd) {
  std::string data;
  char chunk[65536];
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    data.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, end + 4);
  // The last read may have brought body bytes along with the head; they count towards the length.
  std::size_t body = data.size() - head.size();
  for (const std::size_t length = content_length(head); body < length;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    body += static_cast<std::size_t>(n);
  }
  return head;
}

bool send_all_bytes(int fd, const std::string &data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error result; SIGPIPE would by default
    // end the process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

int listen_on(const std::string &address, int &port, int receive_buffer) {
  port = 0;
  return listen_tcp(address, port, 64, receive_buffer);
}

pid_t serve_in_child(int listener, const std::string &address, int port, const std::function<void(int)> &serve) {
  // Text left in the stdio buffers would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(listener);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // A handler or an ignored SIGTERM inherited from the parent would keep the child from ending
    // on that signal.
    signal(SIGTERM, SIG_DFL);
    serve(listener);
    _exit(0);
  }
  // The child has its own copy of the listener; with this one closed, the port closes when the
  // child ends.
  close(listener);
  if (!poll_until([&] { return port_open(address, port); }, 10000ms)) {
    stop_process(pid);
    throw std::runtime_error("the server on " + address + " does not answer");
  }
  return pid;
}

HostileServer::Part answer(std::string answer) {
  return [answer = std::move(answer)](int fd) {
    if (!read_request(fd).empty()) send_all_bytes(fd, answer);
    // Ends the answer for the client while its remaining bytes can still be received here.
    shutdown(fd, SHUT_WR);
    // Until the client has read everything and closes.
    char chunk[4096];
    while (recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
  };
}

HostileServer::Part never_read() {
  return [](int) {
    // pause() returns after a handled signal, hence the loop.
    for (;;) pause();
  };
}

HostileServer::HostileServer(Part part, const std::string &address, int receive_buffer) : address_(address) {
  // Bound before the fork: the port is ours, with no window for another
  // process to take it.
  int listener = listen_on(address_, port_, receive_buffer);
  const std::string log = dir_.file("connections");
  pid_ = serve_in_child(listener, address_, port_, [&](int fd) { serve(fd, part, log); });
  // The readiness probe was a connection too.
  poll_until([&] { return connections() >= 1; }, 10000ms);
  // probes_ is still 0 here, so this is the raw count. With 1 probe, a file of 3 bytes later reads
  // as 2 connections.
  probes_ = connections();
}

HostileServer::~HostileServer() { stop_process(pid_); }

std::string HostileServer::url(const std::string &path, const std::string &scheme) const {
  return scheme + "://" + address_ + ":" + std::to_string(port_) + path;
}

int HostileServer::connections() const {
  struct stat st {};
  return stat(dir_.file("connections").c_str(), &st) == 0 ? static_cast<int>(st.st_size) - probes_ : 0;
}

}  // namespace testing_support
