/*
 * Runs a small HTTP server in a forked child and lets the test process read back what it received.
 * Each connection gets a thread that parses a request, writes it to a numbered file in dir_,
 * answers by path and goes on to the next request on the same connection. Those files are the only
 * way back to the parent, since memory is separate after the fork; requests() parses them anew on
 * each call.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hostile_server.h"

namespace testing_support {

const char *const kJsonBody = R"({"resultCode":"0","data":{"answer":42}})";

std::string pattern_body(std::size_t size) {
  std::string body(size, 'a');
  // Each row of 26 bytes holds all letters in steps of 7 and starts one letter later than the row
  // before: index 0 gives a, 1 gives h, 26 gives (182 + 1) % 26 = 1, so b. A lost or shifted piece
  // therefore shows up in a comparison; the pattern repeats after 676 bytes.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return body;
}

std::optional<std::string> HttpRequest::header(const std::string &name) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  for (const auto &line : header_lines) {
    auto colon = line.find(':');
    // Lines without a colon are passed over, and both names are lowered before they are compared.
    if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name)) continue;
    auto start = line.find_first_not_of(' ', colon + 1);
    // A header that is present but blank gives an empty string, which callers can tell from
    // nullopt for a missing one.
    return start == std::string::npos ? "" : line.substr(start);
  }
  return std::nullopt;
}

namespace {

std::string response(int status, const std::string &reason, const std::string &body,
                     const std::string &extra_headers = "") {
  // The blank line that ends the head is added after extra_headers, so each line in there must
  // bring its own CR LF.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json\r\n" + extra_headers + "\r\n" + body;
}

// One record file per request: "<method> <target> <header bytes> <body
// bytes>\n", the header lines (CR LF each), the body. Written under a
// temporary name and renamed, so a reader never sees half a request.
void record(const std::string &dir, int sequence, const HttpRequest &request) {
  std::string headers;
  for (const auto &line : request.header_lines) headers += line + "\r\n";
  char name[32];
  // The zero padding makes the order of names the order of numbers, up to 999999; requests()
  // relies on that when it sorts.
  std::snprintf(name, sizeof name, "req-%06d", sequence);
  std::string path = dir + "/" + name;
  {
    // The inner block closes the stream, so all bytes are written out before the rename makes the
    // file visible under its final name.
    std::ofstream out(path + ".tmp", std::ios::binary);
    out << request.method << ' ' << request.target << ' ' << headers.size() << ' ' << request.body.size() << '\n'
        << headers << request.body;
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// One client connection, owned by the thread that serves it: the descriptor is closed on
// destruction. Bytes go from the socket through fill() into buffer_, and read_request() takes
// whole requests out of it.
class Connection {
 public:
  Connection(int fd, std::string dir, std::atomic<int> &sequence) : fd_(fd), dir_(std::move(dir)), sequence_(sequence) {}
  ~Connection() { close(fd_); }

  void serve() {
    HttpRequest request;
    while (read_request(request)) {
      // Recorded before the answer is sent, so a client that has its answer can already find the
      // request in requests(). The counter is shared by all connections; the first request gets
      // number 1.
      record(dir_, ++sequence_, request);
      if (!answer(request)) return;
    }
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool read_request(HttpRequest &request) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    std::istringstream head(buffer_.substr(0, end));
    // Whatever follows the blank line stays in buffer_: it is the start of the body or, without
    // one, of the next request.
    buffer_.erase(0, end + 4);
    std::string line;
    std::getline(head, line);
    // getline() splits at LF alone, so the CR is removed here. The last line of the head has none,
    // because the cut was made before the CR LF that ended it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream request_line(line);
    // serve() passes the same object each time; without the reset, header lines of the previous
    // request would pile up.
    request = HttpRequest{};
    request_line >> request.method >> request.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      request.header_lines.push_back(line);
    }
    // Such a client may hold its body back until it gets this interim answer, so it must go out
    // before the wait for the body below.
    if (request.header("Expect") == std::string("100-continue"))
      send_all_bytes(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
    // A request without a Content-Length has an empty body here, and the loop below ends at once.
    std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
    while (buffer_.size() < length)
      if (!fill()) return false;
    request.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return true;
  }

  // False when the connection is done.
  bool answer(const HttpRequest &request) {
    const std::size_t query = request.target.find('?');
    // Without a question mark, query is npos and substr() takes the whole target.
    std::string path = request.target.substr(0, query);
    if (path.rfind("/digest/", 0) == 0) {
      // The presence of the header decides, not its value. After the 401 the connection stays
      // open, so the second pass can arrive on it.
      if (!request.header("Authorization"))
        return send_all_bytes(fd_, response(401, "Unauthorized", "",
                                      "WWW-Authenticate: Digest realm=\"fixture\", nonce=\"0123456789abcdef\", "
                                      "qop=\"auth\", algorithm=MD5\r\n"));
      // Drops the 7 characters of "/digest" and keeps the slash: /digest/json goes on as /json.
      path.erase(0, 7);
    }
    if (path == "/json") return send_all_bytes(fd_, response(200, "OK", kJsonBody));
    // The extra bytes look like the end of a chunked body but are counted in Content-Length, so a
    // client that goes by the length gets them all.
    if (path == "/marker") return send_all_bytes(fd_, response(200, "OK", std::string(kJsonBody) + "\r\n0\r\nafter-marker"));
    if (path == "/empty") return send_all_bytes(fd_, response(200, "OK", ""));
    if (path == "/large") return send_all_bytes(fd_, response(200, "OK", pattern_body(70000)));
    if (path == "/pieces") {
      const std::string body = pattern_body(40000);
      std::string all = response(200, "OK", body);
      // The length of the head alone: the body is the tail of the response text.
      const std::size_t head = all.size() - body.size();
      if (!send_all_bytes(fd_, all.substr(0, head))) return false;
      // Four pieces of 10,000 bytes, with the head sent ahead of them.
      for (std::size_t at = 0; at < body.size(); at += 10000) {
        if (!send_all_bytes(fd_, body.substr(at, 10000))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate reads on the client side
      }
      return true;
    }
    if (path == "/drip") {
      const std::string body(64, 'd');
      std::string all = response(200, "OK", body);
      if (!send_all_bytes(fd_, all.substr(0, all.size() - body.size()))) return false;
      for (char c : body) {
        // The pause comes before each byte, so the head arrives at once and the whole body takes
        // about 64 seconds.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!send_all_bytes(fd_, std::string(1, c))) return false;
      }
      return true;
    }
    if (path == "/redirect/302" || path == "/redirect/307") {
      // Everything after the question mark, without decoding; a leading "to=" is dropped below.
      // With ?to=/json the answer says "Location: /json".
      const std::string to = query == std::string::npos ? "" : request.target.substr(query + 1);
      const int status = path == "/redirect/302" ? 302 : 307;
      return send_all_bytes(fd_, response(status, status == 302 ? "Found" : "Temporary Redirect", "",
                                    "Location: " + (to.rfind("to=", 0) == 0 ? to.substr(3) : to) + "\r\n"));
    }
    if (path == "/silent") {
      // Keeps reading until the client closes or the connection fails, which also ends this
      // thread.
      while (fill()) {
      }
      return false;
    }
    return send_all_bytes(fd_, response(404, "Not Found", R"({"error":"not found"})"));
  }

  int fd_;
  std::string dir_;
  std::atomic<int> &sequence_;
  // Bytes received but not yet used; it outlives a single request because one read may reach into
  // the next.
  std::string buffer_;
};

[[noreturn]] void serve(int listener, const std::string &dir) {
  std::atomic<int> sequence{0};
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // The thread gets its own copy of dir but shares the counter, which stays alive because this
    // function never returns.
    std::thread([fd, dir, &sequence] { Connection(fd, dir, sequence).serve(); }).detach();
  }
}

}  // namespace

HttpServer::HttpServer(const std::string &listen_address) : address_(listen_address) {
  // Bound before the fork: the port is ours, with no window for another
  // process to take it.
  int listener = listen_on(address_, port_);
  pid_ = serve_in_child(listener, address_, port_, [&](int fd) { serve(fd, dir_.path()); });
}

// The child is stopped in the body, before the members are destroyed, so nothing is writing to
// dir_ when the folder is removed.
HttpServer::~HttpServer() { stop_process(pid_); }

std::string HttpServer::url(const std::string &path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = entry.path().filename().string();
    // Files still under their temporary name are requests being written; they appear in a later
    // call.
    if (name.rfind("req-", 0) == 0 && name.find(".tmp") == std::string::npos) names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<HttpRequest> requests;
  for (const auto &name : names) {
    std::string content = read_file(name);
    std::size_t newline = content.find('\n');
    std::istringstream first(content.substr(0, newline));
    HttpRequest request;
    std::size_t header_bytes = 0, body_bytes = 0;
    // The two sizes on the first line say where the header lines and the body end, so the body may
    // contain line breaks or any other bytes.
    first >> request.method >> request.target >> header_bytes >> body_bytes;
    std::string headers = content.substr(newline + 1, header_bytes);
    for (std::size_t at = 0, end; (end = headers.find("\r\n", at)) != std::string::npos; at = end + 2)
      request.header_lines.push_back(headers.substr(at, end - at));
    request.body = content.substr(newline + 1 + header_bytes, body_bytes);
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace testing_support
