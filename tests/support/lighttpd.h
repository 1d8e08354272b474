// A real lighttpd on 127.0.0.1 (or the address given) that demands HTTP Digest authentication
// (mod_auth with an htdigest file made by htdigest) for everything. Without
// a proxy port, every POST that passes runs a script that keeps the request
// body and its content type and answers 200 with kLighttpdBody, or with the
// text given to set_answer(); with one, lighttpd hands every request that
// passes to that port on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <string>

#include "process.h"

namespace testing_support {

extern const char *const kLighttpdBody;

class Lighttpd {
 public:
  Lighttpd(const std::string &user, const std::string &password, bool tls = false, int proxy_port = 0,
           const std::string &address = "127.0.0.1");
  ~Lighttpd();
  Lighttpd(const Lighttpd &) = delete;
  Lighttpd &operator=(const Lighttpd &) = delete;
  // The URL of the answering script, and of any other path.
  std::string url() const { return url("/answer.cgi"); }
  std::string url(const std::string &path) const;
  // The certificate a client must trust to reach the TLS server.
  std::string certificate() const { return dir_.file("cert.pem"); }
  // The body and content type of the last request that reached the script.
  std::string body() const;
  std::string content_type() const;
  // The body of every later answer.
  void set_answer(const std::string &body) const;
  // One line per request: "<method> <status>"; lighttpd writes it with a
  // delay of up to a second.
  std::string access_log() const;

 private:
  TempDir dir_;
  bool tls_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support
