// Connection attempts as the broker's side sees them: every TCP SYN sent to
// the watched ports on loopback, captured by tshark with its arrival time.
// A refused connect (a broker that is down) counts as much as an accepted
// one, and nothing depends on when a gateway's line is read.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fleet {

struct Attempt {
  double when;  // steady clock, seconds (now_seconds())
  int port;     // the port connected to
  int source;   // the client's port
};

class Capture {
 public:
  // Starts tshark on lo for SYNs to `ports` and waits until it captures;
  // throws when tshark is missing or does not start.
  explicit Capture(const std::vector<int> &ports);
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Whether tshark is there to be started.
  static bool available();
  // The attempts to any of `ports` within [from, to], retransmitted SYNs
  // of one connection counted once.
  std::vector<double> attempts(const std::set<int> &ports, double from, double to) const;

 private:
  void read_loop(int fd);
  void finish();
  pid_t pid_ = -1;
  int fd_ = -1;
  double epoch_to_steady_ = 0;  // steady = epoch - this
  mutable std::mutex mutex_;
  std::vector<Attempt> attempts_;
  bool capturing_ = false;
  std::string said_;  // its first lines, for an error
  std::thread reader_;
};

}  // namespace fleet
