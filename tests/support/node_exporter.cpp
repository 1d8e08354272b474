/*
 * Runs a metrics server as a child process on a free loopback port and reads it with a small HTTP
 * client. The constructor polls http_get until a scrape returns 200, so a finished object has
 * answered once. scrape() takes the same route later, and sample_value picks one series out of its
 * text. The process logs into the object's temporary folder, and the destructor stops it before
 * that folder goes.
 */
#include "node_exporter.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "loopback.h"

namespace testing_support {

namespace {

constexpr const char *kAddress = "127.0.0.1";

}  // namespace

HttpAnswer http_get(const std::string &address, int port, const std::string &path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in sa = endpoint(address, port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
    throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("cannot send the request");
  // HTTP/1.0: the server closes the connection after the answer.
  std::string answer;
  // One deadline covers the whole answer, however many chunks it comes in; each poll gets only the
  // time left.
  const auto deadline = std::chrono::steady_clock::now() + scaled(5000ms);
  for (char chunk[8192];;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("no answer from " + address + ":" + std::to_string(port) + path);
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) throw std::runtime_error("cannot read the answer");
    if (n == 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  HttpAnswer out;
  const std::size_t end_of_head = answer.find("\r\n\r\n");
  // The status digits stand at offsets 9 to 11, hence the least size of 12: "HTTP/1.0 200 OK"
  // gives 200.
  if (answer.rfind("HTTP/1.", 0) != 0 || end_of_head == std::string::npos || answer.size() < 12)
    throw std::runtime_error("not an HTTP answer: " + answer.substr(0, 200));
  out.status = std::atoi(answer.c_str() + 9);
  out.body = answer.substr(end_of_head + 4);
  return out;
}

NodeExporter::NodeExporter(const std::string &folder) : dir_("node-exporter-") {
  port_ = free_port(kAddress);
  pid_ = spawn({find_program("prometheus-node-exporter"), "--web.listen-address=" + std::string(kAddress) + ":" +
                    std::to_string(port_),
                "--collector.disable-defaults", "--collector.textfile", "--collector.textfile.directory=" + folder,
                "--web.disable-exporter-metrics"},
               dir_.file("node-exporter.log"));
  // Ready when it answers a scrape, not merely when the port is open.
  bool exited = false;
  const bool ready = poll_until(
      [&] {
        // An early exit ends the wait at once, and `exited` tells it from a good scrape. A refused
        // connect throws in http_get and only means another try.
        if ((exited = has_exited(pid_))) return true;
        try {
          return http_get(kAddress, port_, "/metrics").status == 200;
        } catch (const std::exception &) {
          return false;
        }
      },
      10000ms);
  if (!ready || exited) {
    // The destructor does not run when the constructor throws, so a live process is stopped here.
    // One that exited was already reaped by has_exited, and its pid may belong to another process
    // by now.
    if (!exited) stop_process(pid_);
    pid_ = -1;
    throw std::runtime_error("prometheus-node-exporter did not start: " + log());
  }
}

NodeExporter::~NodeExporter() { stop_process(pid_); }

std::string NodeExporter::log() const { return read_file(dir_.file("node-exporter.log")); }

std::string NodeExporter::scrape() const {
  const HttpAnswer answer = http_get(kAddress, port_, "/metrics");
  if (answer.status != 200)
    throw std::runtime_error("the node exporter answered " + std::to_string(answer.status) + ": " + answer.body);
  return answer.body;
}

std::optional<double> sample_value(const std::string &scrape, const std::string &series) {
  std::istringstream in(scrape);
  // The space required after the name keeps longer names out: `up` takes 1 from "up 1" but passes
  // over "up_total 5".
  for (std::string line; std::getline(in, line);)
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
  return std::nullopt;
}

}  // namespace testing_support
