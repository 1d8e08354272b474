// Debian's real Prometheus node exporter (prometheus-node-exporter) on a
// free port of 127.0.0.1, with its textfile collector alone, reading the
// *.prom files of one folder, as a gateway's operator points it at
// gateway-host's --metrics-file. Started as a process of its own and
// stopped by pid; the packaged service plays no part.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "process.h"

namespace testing_support {

class NodeExporter {
 public:
  explicit NodeExporter(const std::string &folder);
  ~NodeExporter();
  NodeExporter(const NodeExporter &) = delete;
  NodeExporter &operator=(const NodeExporter &) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const;
  // GET /metrics over HTTP/1.0: the body; throws unless the answer is 200.
  std::string scrape() const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The value of `series` (its name and labels as the exporter writes them,
// e.g. gateway_link_up{link="cloud"}) in a scrape; nullopt when absent.
std::optional<double> sample_value(const std::string &scrape, const std::string &series);

// One GET of `path` on address:port with HTTP/1.0; the status code and the
// body. Throws when no answer comes within 5 s.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
HttpAnswer http_get(const std::string &address, int port, const std::string &path);

}  // namespace testing_support
