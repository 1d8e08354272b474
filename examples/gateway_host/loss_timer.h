// Failover for a link whose library keeps reconnecting to the same place.
//
// libmosquitto's loop reconnects to the same host and port for ever, so a
// start function does not return while a dead broker node sits behind a
// terminator that still accepts connections. After a loss (the disconnect
// handler saw a non-zero reason) this timer gives the link `limit` to come
// back; then it ends the run with the link's disconnect operation, so that
// the host's cycle starts it again (the cloud link fetches the server info
// again and follows it to a live node). Failed TCP connects produce no
// callbacks, so the timer runs on a thread of its own; the disconnect
// takes effect when libmosquitto's current connect attempt returns, and is
// repeated until the run has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class LossTimer {
 public:
  // limit 0: no timer. `end_run` is the link's disconnect operation.
  LossTimer(std::string name, std::chrono::milliseconds limit, int (*end_run)());
  ~LossTimer();
  LossTimer(const LossTimer &) = delete;
  LossTimer &operator=(const LossTimer &) = delete;

  // From the link's handlers, on its loop thread.
  void lost();
  void connected();
  // From the link's thread once the start function has returned; a later
  // run is never ended by this one's timer.
  void run_ended();
  // Runs ended by the timer so far.
  unsigned ended() const;

 private:
  void run();
  const std::string name_;
  const std::chrono::milliseconds limit_;
  int (*const end_run_)();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool quit_ = false;
  std::chrono::steady_clock::time_point deadline_;
  unsigned ended_ = 0;
  std::thread thread_;
};

}  // namespace host
