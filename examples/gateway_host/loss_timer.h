// Failover for a link whose library keeps reconnecting to the same place.
//
// libmosquitto's loop reconnects to the same host and port for ever, so a
// start function does not return while a dead broker node sits behind a
// terminator that still accepts connections. After a loss (the disconnect
// handler saw a non-zero reason) this timer gives the link `limit` to come
// back; then it ends the run with the link's disconnect operation, so that
// the host's cycle starts it again (the cloud link fetches the server info
// again and follows it to a live node). Failed TCP connects produce no
// callbacks, so the timer runs on a thread of its own. A disconnect alone
// takes effect only when libmosquitto's 1 s reconnect sleep runs out (the
// sleep ends early only for a queued packet or a signal, and a disconnect
// without a socket queues none), so `end_run` also interrupts the link's
// thread; it is repeated until the run has ended, since an interruption
// that lands just before the sleep begins is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class LossTimer {
 public:
  // limit 0: no timer after a loss. `end_run` ends the link's run: its
  // disconnect operation, and the interruption of its thread.
  // `ends_at_once`: end_now() is used, so the timer's thread runs even
  // without a limit.
  LossTimer(std::string name, std::chrono::milliseconds limit, std::function<void()> end_run,
            bool ends_at_once = false);
  ~LossTimer();
  LossTimer(const LossTimer &) = delete;
  LossTimer &operator=(const LossTimer &) = delete;

  // From the link's handlers, on its loop thread.
  void lost();
  void connected();
  // Ends the run now, as the timer does at its deadline (it counts in
  // ended()), from any thread: the link is up but its peer is taken as
  // gone. A connect or the run's end before it acts cancels it.
  void end_now();
  // From the link's thread once the start function has returned; a later
  // run is never ended by this one's timer.
  void run_ended();
  // Runs ended by the timer so far.
  unsigned ended() const;
  // The time left until the timer ends the run, rounded up; `most` when it
  // is not running.
  std::chrono::milliseconds left(std::chrono::milliseconds most) const;
  // From the link's thread between runs (the pause before a reconnect):
  // when the deadline has passed, counts the end as the timer does (once
  // per loss, with its line) and stops the timer; whether it had passed.
  bool expire_if_due();

 private:
  void run();
  void expire_locked();
  const std::string name_;
  const std::chrono::milliseconds limit_;
  const std::function<void()> end_run_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool at_once_ = false;  // armed by end_now()
  bool quit_ = false;
  bool expired_ = false;  // the end of this loss has been counted
  std::chrono::steady_clock::time_point deadline_;
  unsigned ended_ = 0;
  std::thread thread_;
};

}  // namespace host
