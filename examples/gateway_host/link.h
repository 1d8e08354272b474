// One link as gateway-host runs it: the library's table, the runner thread
// with its restarts and backoff, the run clock, the loss timer, and what
// the handlers count. The handlers are the same for every link; what
// differs (the bridge, the QoS of the host's publishes, the fetch of the
// server info) is wired in by main.cpp as hooks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "link_adapter.h"
#include "loss_timer.h"

namespace host {

using Clock = std::chrono::steady_clock;
using adapter::Kind;

// The host's stop, raised once by the main thread; pauses end when it comes.
class StopFlag {
 public:
  bool raised() const { return raised_; }
  void raise();
  // Waits `pause` or until the stop; false when it came.
  bool pause(std::chrono::milliseconds pause);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// Whether one connection of a run lasted long enough for the backoff to
// start again from its base.
class RunClock {
 public:
  void connected();
  void disconnected();
  void run_started();
  bool run_ended();
  bool up();

 private:
  std::mutex mutex_;
  bool up_ = false, stable_ = false;
  Clock::time_point since_;
};

struct Link {
  adapter::Link api;
  const char *name() const { return api.name(); }

  // Set before the runner starts; a reload may change it at any time.
  std::atomic<bool> verbose{false};
  // The QoS of every publish of the host on this link, set on each
  // connect (a start zeroes it); -1: left as the start sets it.
  int publish_qos = -1;
  // The pause before a start again: the base of the backoff (0: never
  // again) and its cap. `restarts` false: the start function reconnects
  // by itself and returns only when it gives up.
  bool restarts = true;
  std::chrono::milliseconds retry{0}, retry_cap{0};
  // Whether a good run (kStableConnection) that the loss timer ended is
  // followed by the next start at once: the start fetches the server info
  // and goes to another node, so it is a move rather than a failure in a
  // row. The pause it skips still counts in the backoff.
  bool failover_at_once = false;
  // Reconnects of the host's own: a loss ends the run at once, from the
  // disconnect handler, and the next start goes to the same place (the
  // last start's arguments, no new fetch) after reconnect_pause() of
  // `reconnect_floor` and `reconnect_spread`, cut at the loss timer's
  // deadline; from there the cycle goes on as after a run the timer ended.
  // libmosquitto's own reconnects come every second after the first, also
  // for a refused TCP connect, which calls no handler: a fleet whose broker
  // restarts would come back within one second whatever it drew at first.
  // false: libmosquitto's loop reconnects.
  bool own_reconnects = false;
  std::chrono::milliseconds reconnect_floor{0}, reconnect_spread{0};
  // Set by the disconnect handler when it ended the run at a loss.
  std::atomic<bool> ended_at_loss{false};
  adapter::StartArgs args;  // copied for each start
  // Before each start: fills what the start needs; false (after a line)
  // when this start is to be skipped.
  std::function<bool(adapter::StartArgs &)> prepare;
  // After each start has returned.
  std::function<void()> after_run;
  // From the handlers on the loop thread: connected (after the
  // subscription), disconnected, lost (after the loss timer heard of it),
  // a message on the request topic, a publish acknowledged.
  std::function<void()> on_up;
  std::function<void()> on_down;
  std::function<void()> on_lost;
  std::function<void(const std::string &)> on_request;
  std::function<void()> on_acknowledged;

  std::unique_ptr<LossTimer> timer;  // null: none
  RunClock clock;
  // How often a broker accepted the link. The exit status tells whether it
  // ever did, since a start function's result cannot (start_client returns
  // 0 whatever ended its loop); SIGUSR1 shows it.
  std::atomic<unsigned> connects{0};
  // Connections that ended without the host asking (--metrics-file).
  std::atomic<unsigned> losses{0};
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};  // the last start or fetch did not succeed
  std::thread thread;
  // The runner thread, as the thread itself set it (interrupt()).
  std::atomic<bool> runner_set{false};
  pthread_t runner{};
};

// Every link, indexed by adapter::index(kind); the handlers reach theirs here.
std::array<Link, 3> &links();
inline Link &link(Kind kind) { return links()[adapter::index(kind)]; }

// Loads the link's library from `lib_dir` (empty: the installed place
// beside the program); false after a line on stderr.
bool load(Link &link, const std::string &lib_dir);
// Registers the host's handlers, marks the link started and runs its start
// function on a thread of its own until `stop` (or its first return, when
// it does not restart); `ended` is called on that thread at the end.
void start(Link &link, StopFlag &stop, double (*random_unit)(), void (*ended)());
// The signal of gateway-host's own that interrupts a link's thread: it
// ends libmosquitto's reconnect sleep (and a blocking connect) at once. Its
// handler does nothing; installed without SA_RESTART.
int interrupt_signal();
void install_interrupt_handler();
// Ends the link's run: its disconnect operation (applied by libmosquitto
// after the sleep or attempt in progress), then the signal, which cuts
// that sleep or attempt short.
void end_run(Link &link);

// A start may still be setting up its client, or pausing after a run, when
// the host asks it to end: disconnect again until the thread has ended.
void stop(Link &link);

}  // namespace host
