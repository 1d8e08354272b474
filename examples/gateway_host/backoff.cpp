/*
 * Turns a random unit passed in by the caller into pauses; only Backoff keeps state, a streak that
 * sets the ceiling of its next draw.
 */
#include "backoff.h"

#include <algorithm>
#include <cmath>

namespace host {

Millis backoff_ceiling(Millis base, Millis cap, unsigned step) {
  if (base.count() <= 0 || cap.count() <= 0) return Millis(0);
  Millis ceiling = base;
  // Doubling stops at the cap, so nothing overflows however long it failed.
  for (unsigned i = 0; i < step && ceiling < cap; ++i) ceiling *= 2;
  // The last doubling can overshoot: base 1000, cap 5000, step 3 reaches 8000, cut here to 5000.
  return std::min(ceiling, cap);
}

Millis backoff_delay(Millis base, Millis cap, unsigned step, double unit) {
  unit = std::clamp(unit, 0.0, 1.0);
  const double ceiling = static_cast<double>(backoff_ceiling(base, cap, step).count());
  return Millis(static_cast<Millis::rep>(std::floor(ceiling * unit)));
}

Millis reconnect_pause(Millis floor, Millis spread, double unit, Millis left) {
  unit = std::clamp(unit, 0.0, 1.0);
  const Millis drawn = std::max(Millis(0), floor) +
                       Millis(static_cast<Millis::rep>(std::floor(static_cast<double>(std::max(Millis(0), spread).count()) * unit)));
  // The time left beats even the floor: a draw of 800 with 300 left gives 300, and a deadline
  // already past gives 0.
  return std::max(Millis(0), std::min(drawn, left));
}

Millis failover_pause(double unit) { return reconnect_pause(Millis(0), kFailoverSpread, unit, kFailoverSpread); }

Millis Backoff::next(bool stayed_connected, double unit) {
  if (stayed_connected) streak_ = 0;
  Millis pause = backoff_delay(base_, cap_, streak_, unit);
  if (streak_ < 64) ++streak_;
  return pause;
}

}  // namespace host
