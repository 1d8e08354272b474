// The fleet's server-info endpoint: HTTP with Digest authentication on
// loopback, answering each gateway's request with a document that names
// one of the broker nodes that are alive, in turn. Liveness is what a
// health check sees: a TCP connect to the node itself (not its
// terminator) every 200 ms.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fleet {

struct NodeAddress {
  std::string name;
  std::string host;  // what the document names (the terminator)
  int port;
  std::string check_host;  // what the health check connects to (the node)
  int check_port;
};

class Endpoint {
 public:
  Endpoint(std::vector<NodeAddress> nodes, std::string user, std::string password, std::string broker_user,
           std::string broker_password);
  ~Endpoint();
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;

  std::string url() const;
  // Times (steady clock, seconds) of the documents it handed out.
  std::vector<double> answers() const;
  std::size_t refused() const { return refused_; }
  // Whether the health check sees node `i` alive now.
  bool alive(std::size_t i) const { return alive_[i]; }
  // Node `i` is named no more, whatever its port says: a node that went
  // silent still accepts TCP connects.
  void take_out(std::size_t i) { out_[i] = true; }
  void put_back(std::size_t i) { out_[i] = false; }

 private:
  void serve();
  void check();
  std::string answer(const std::string &method, const std::string &authorization, const std::string &body,
                     bool &keep_open);
  std::vector<NodeAddress> nodes_;
  std::string user_, password_, broker_user_, broker_password_;
  std::string nonce_prefix_;
  std::atomic<unsigned long> nonce_counter_{0};
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> quit_{false};
  std::unique_ptr<std::atomic<bool>[]> alive_, out_;
  std::atomic<std::size_t> turn_{0};
  std::atomic<std::size_t> refused_{0};
  mutable std::mutex mutex_;
  std::vector<double> answers_;
  std::thread server_, checker_;
};

double now_seconds();

}  // namespace fleet
