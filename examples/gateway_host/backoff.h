// The pause before gateway-host starts a link again: exponential from a base
// to a cap, with full jitter, so that the gateways of a lost broker do not
// all come back in the same instant.
#pragma once

#include <chrono>

namespace host {

using Millis = std::chrono::milliseconds;

// The longest pause number `step` (0 for the first) since the last good
// run: base * 2^step, at most `cap` (also when the cap is below the base).
Millis backoff_ceiling(Millis base, Millis cap, unsigned step);

// Full jitter: `unit` (in [0, 1), from the caller's random source) picks the
// pause evenly between 0 and the ceiling.
Millis backoff_delay(Millis base, Millis cap, unsigned step, double unit);

// The pause before the cloud link reconnects after a loss, to the same
// broker: `floor` plus `unit` (in [0, 1), from the caller's random source)
// of `spread`, at most `left` (the time to the failover deadline, after
// which the host fetches the server info). The floor keeps a broker that
// drops each connection at once from being hammered; the spread keeps the
// gateways of a broker that restarts from coming back in the same instant.
Millis reconnect_pause(Millis floor, Millis spread, double unit, Millis left);

// The pause before the first start after a failover from a good run: it
// goes to another node, so it does not wait for the backoff base, but the
// gateways that lost a node (or a whole cluster) together reach their
// deadline together, so their fetches and connects are spread over this.
constexpr Millis kFailoverSpread{1500};
Millis failover_pause(double unit);

// A run counts as good when one of its connections lasted this long; the
// next pause then starts again from the base.
constexpr Millis kStableConnection{10000};

// The pauses of one link's cycle: the first after a good run (or at the
// start) is drawn up to the base, each one after a failed run up to twice
// the one before, up to the cap.
class Backoff {
 public:
  Backoff(Millis base, Millis cap) : base_(base), cap_(cap) {}
  // The pause after a run; `unit` as for backoff_delay.
  Millis next(bool stayed_connected, double unit);
  unsigned streak() const { return streak_; }

 private:
  Millis base_, cap_;
  unsigned streak_ = 0;  // pauses since the last good run
};

}  // namespace host
