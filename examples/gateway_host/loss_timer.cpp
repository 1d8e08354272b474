#include "loss_timer.h"

#include <algorithm>
#include <cstdio>

namespace host {

namespace {
// How often the end is repeated until the run has ended: libmosquitto
// resets its state when a connect attempt begins, and an interruption just
// before its sleep is lost. Each repeat that is needed adds this to the
// failover.
constexpr std::chrono::milliseconds kRepeat{50};
}  // namespace

LossTimer::LossTimer(std::string name, std::chrono::milliseconds limit, std::function<void()> end_run,
                     bool ends_at_once)
    : name_(std::move(name)), limit_(limit), end_run_(std::move(end_run)) {
  if (limit_.count() > 0 || ends_at_once) thread_ = std::thread([this] { run(); });
}

LossTimer::~LossTimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LossTimer::lost() {
  if (limit_.count() <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted from the first loss: the reconnects that follow, each lost
  // again behind a live terminator, do not push it back.
  if (armed_) return;
  armed_ = true;
  expired_ = at_once_ = false;
  deadline_ = std::chrono::steady_clock::now() + limit_;
  changed_.notify_all();
}

void LossTimer::end_now() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable()) return;
  armed_ = at_once_ = true;
  expired_ = false;
  deadline_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

void LossTimer::connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
  changed_.notify_all();
}

void LossTimer::run_ended() {
  // Takes the lock that the timer holds around its disconnect, so the next
  // run cannot start while a disconnect meant for this one is under way.
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
  changed_.notify_all();
}

unsigned LossTimer::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

std::chrono::milliseconds LossTimer::left(std::chrono::milliseconds most) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!armed_) return most;
  // Rounded up, so that a pause of this length ends at the deadline, not
  // just before it.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return std::max(std::chrono::milliseconds(0), std::min(most, left));
}

bool LossTimer::expire_if_due() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!armed_ || std::chrono::steady_clock::now() < deadline_) return false;
  expire_locked();
  armed_ = false;
  changed_.notify_all();
  return true;
}

void LossTimer::expire_locked() {
  if (expired_) return;
  expired_ = true;
  if (at_once_)
    std::printf("[%s] ending the run\n", name_.c_str());
  else
    std::printf("[%s] not back %.1f s after the loss: ending the run\n", name_.c_str(),
                static_cast<double>(limit_.count()) / 1000.0);
  ++ended_;
}

void LossTimer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    changed_.wait(lock, [this] { return quit_ || armed_; });
    if (quit_) break;
    if (changed_.wait_until(lock, deadline_, [this] { return quit_ || !armed_; })) continue;
    expire_locked();
    while (!quit_ && armed_) {
      end_run_();
      changed_.wait_for(lock, kRepeat, [this] { return quit_ || !armed_; });
    }
  }
}

}  // namespace host
