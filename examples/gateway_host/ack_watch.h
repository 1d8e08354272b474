// Finds a cloud node that has gone silent while QoS 1 messages are
// outstanding: a node stopped behind a terminator that is still up keeps the
// TCP and TLS session open, so nothing fails, and the keep-alive takes up to
// one and a half times its period. The host never learns a publish's message
// id, so it counts: one up for each message handed to data_publish, one
// down for each publish callback. With the link up, messages outstanding and
// no callback for `bound`, the node is taken as gone.
//
// A plain piece (time passed in, no locks): the bridge holds its lock. A
// miscount only makes it less sensitive: the count never goes below 0 and
// is set anew from the outbox's own in-flight messages at every connect
// (libmosquitto sends the messages it kept again after each CONNACK).
//
// Only at QoS 1: at QoS 0 libmosquitto calls the publish handler once the
// packet is written, which says nothing about the broker.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace host {

class AckWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // bound 0: never fires.
  explicit AckWatch(std::chrono::milliseconds bound = std::chrono::milliseconds(0)) : bound_(bound) {}
  void set_bound(std::chrono::milliseconds bound) { bound_ = bound; }
  std::chrono::milliseconds bound() const { return bound_; }

  // A connect: `in_flight` messages that the client holds from before (its
  // own resends, not ghosts) are outstanding; the CONNACK is news from the
  // broker, so the silence is counted from `now`.
  void connected(Clock::time_point now, std::size_t in_flight);
  void disconnected() { up_ = false; }
  // Before data_publish (its acknowledgement may come before it returns).
  void handing(Clock::time_point now);
  // data_publish answered other than 0: the message is taken back.
  void not_handed();
  // A publish callback.
  void acknowledged(Clock::time_point now);

  // When it fires, if nothing more happens; none while it cannot.
  std::optional<Clock::time_point> deadline() const;
  // True once per connect, when the deadline has passed.
  bool fire(Clock::time_point now);

  std::size_t outstanding() const { return outstanding_; }
  // Since when nothing has been heard (for the line that reports it).
  std::chrono::milliseconds silent_for(Clock::time_point now) const;

 private:
  std::chrono::milliseconds bound_;
  bool up_ = false;
  bool fired_ = false;
  std::size_t outstanding_ = 0;
  // The later of the last callback, the connect, and the moment the count
  // went from 0 to 1: a link that had nothing to acknowledge was not
  // silent.
  Clock::time_point heard_{};
};

}  // namespace host
