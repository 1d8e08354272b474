// N gateway-host processes, each with its own gateway id and PSK identity,
// and what each one says, read from its output as it happens: the harness
// takes the time of every line it cares about when the line arrives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fleet {

struct GatewayState {
  std::string id;
  pid_t pid = -1;
  std::vector<double> connected;      // "[cloud] connected"
  std::vector<int> connected_port;    // the broker port named by the run's settings line
  std::vector<double> lost;           // an unrequested "[cloud] disconnected"
  int ended_by_timer = 0;             // "[cloud] not back ..."
  std::vector<double> timer_ended;    // when each of those lines came
  std::vector<double> run_ended;      // "[cloud] starting again in": the run has ended
  std::vector<double> subscribed;     // "[cloud] subscribed to": the SUBACK came
  bool local_subscribed = false;      // "[local] subscribed to"
  int drop_lines = 0;                 // "[bridge] dropped ..."
  bool totals = false;                // the bridge's closing line
  std::uint64_t accepted = 0, delivered = 0, resent = 0, dropped = 0;
  bool exited = false;
  int status = -1;
  std::deque<std::string> tail;       // the last lines, for a report
};

class Fleet {
 public:
  explicit Fleet(std::string host_path);
  ~Fleet();
  Fleet(const Fleet &) = delete;
  Fleet &operator=(const Fleet &) = delete;

  // Starts one gateway-host with `arguments` and `env`; its index.
  std::size_t start(const std::string &id, const std::vector<std::string> &arguments,
                    const std::map<std::string, std::string> &env);
  std::size_t size() const;
  std::vector<GatewayState> snapshot() const;
  // SIGTERM to every gateway, then waits up to `grace_s` for each (then
  // SIGKILL) and for the end of their output.
  void stop_all(double grace_s);

 private:
  void read_loop();
  void take_line(std::size_t index, const std::string &line, double when);
  std::string host_path_;
  int epoll_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<GatewayState> gateways_;
  std::vector<int> fds_;
  std::vector<std::string> partial_;
  std::vector<int> last_port_;
  std::size_t open_ = 0;
  bool quit_ = false;
  std::thread reader_;
};

}  // namespace fleet
