/*
 * Events move a count and a last-heard time, from which deadline() works out the expiry on demand,
 * so there is no timer to cancel.
 */
#include "ack_watch.h"

namespace host {

void AckWatch::connected(Clock::time_point now, std::size_t in_flight) {
  up_ = true;
  fired_ = false;
  outstanding_ = in_flight;
  heard_ = now;
}

void AckWatch::handing(Clock::time_point now) {
  // Only the step from 0 to 1 restarts the silence; if later messages did too, steady publishing
  // would keep pushing the deadline away.
  if (outstanding_++ == 0) heard_ = now;
}

void AckWatch::not_handed() {
  if (outstanding_ > 0) --outstanding_;
}

void AckWatch::acknowledged(Clock::time_point now) {
  if (outstanding_ > 0) --outstanding_;
  heard_ = now;
}

std::optional<AckWatch::Clock::time_point> AckWatch::deadline() const {
  if (bound_.count() <= 0 || !up_ || fired_ || outstanding_ == 0) return std::nullopt;
  return heard_ + bound_;
}

bool AckWatch::fire(Clock::time_point now) {
  const std::optional<Clock::time_point> due = deadline();
  if (!due || now < *due) return false;
  fired_ = true;
  return true;
}

std::chrono::milliseconds AckWatch::silent_for(Clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - heard_);
}

}  // namespace host
