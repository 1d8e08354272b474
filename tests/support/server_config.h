// The files of the servers that the tests, the benchmarks and the demo run:
// mosquitto's configuration, PSK and password files, lighttpd's
// configuration, htdigest file and answering script. The C++ fixtures call
// these directly; scripts/demo.sh and the shell tests through the
// fixture-setup program, so there is one text of each.
#pragma once

#include <map>
#include <string>

namespace testing_support {

// identity -> hex key, user -> password.
using Secrets = std::map<std::string, std::string>;

struct BrokerFiles {
  std::string address = "127.0.0.1";
  int port = 0;
  Secrets psk_keys;  // non-empty: a TLS-PSK listener
  Secrets users;     // non-empty: a password file; empty: anonymous clients
  int observer_port = 0;  // non-zero: a plain, anonymous listener on 127.0.0.1
  // Every message and connection in broker.log, or only errors and warnings.
  bool log_everything = true;
  // Nagle's algorithm off on the broker's side of every connection.
  bool tcp_nodelay = false;
  // Non-zero: how many messages the broker queues per client (mosquitto's
  // default is 1000).
  int max_queued_messages = 0;
};

// Writes mosquitto.conf, and psk and passwd when asked for, into `dir`;
// the broker logs to broker.log there. Returns the configuration's path.
std::string write_broker_files(const std::string &dir, const BrokerFiles &files);
// Writes the PSK file anew (the broker reads it again on SIGHUP).
void write_psk_file(const std::string &dir, const Secrets &keys);

struct LighttpdFiles {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string user, password;  // the one HTTP Digest user
  // 0: www/answer.cgi keeps each request body in `body`, its content type
  // in `content-type`, and answers 200 with the text of `answer`.
  // Otherwise everything goes to 127.0.0.1:proxy_port, request and answer
  // bodies streamed as they come.
  int proxy_port = 0;
  bool tls = false;  // cert.pem and key.pem in the folder, made with openssl
};

// The Digest realm of every server-info endpoint the fixtures run.
constexpr const char *kDigestRealm = "gateway";

// Writes lighttpd.conf, htdigest and, without a proxy, www/answer.cgi into
// `dir`; lighttpd logs to error.log there, and without a proxy also one line
// a request to access.log ("<method> <status>"). Returns the
// configuration's path.
std::string write_lighttpd_files(const std::string &dir, const LighttpdFiles &files);

}  // namespace testing_support
