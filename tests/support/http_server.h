// A recording HTTP/1.1 server on a loopback address (127.0.0.1 unless
// told otherwise) in a process of its own. It
// keeps every request it receives (method, target, header lines, body) and
// answers by path:
//   /json      200 with a JSON text (kJsonBody)
//   /marker    200 with the JSON text, "\r\n0\r\n" and further bytes
//   /pieces    200 with 40,000 bytes written in pieces (pattern_body)
//   /large     200 with 70,000 bytes
//   /empty     200 with an empty body
//   /silent    reads the request and never answers
//   /drip      200 with a body of 64 bytes, sent one byte a second
//   /redirect/302?to=URL, /redirect/307?to=URL
//              that status with "Location: URL"
//   /digest/P  401 with a Digest challenge unless the request carries an
//              Authorization header, then answers as /P
//   otherwise  404
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

extern const char *const kJsonBody;
// `size` bytes of a recognisable pattern without zero bytes.
std::string pattern_body(std::size_t size);

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::string> header_lines;  // as sent, without CR LF
  std::string body;
  // The value of the first header called `name` (any case).
  std::optional<std::string> header(const std::string &name) const;
};

class HttpServer {
 public:
  explicit HttpServer(const std::string &address = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;
  int port() const { return port_; }
  std::string url(const std::string &path) const;
  // Every complete request received so far, in order of arrival.
  std::vector<HttpRequest> requests() const;

 private:
  TempDir dir_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support
