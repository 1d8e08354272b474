// The bridge's store-and-forward queue of QoS 1 messages for the cloud, as
// a plain data structure (no I/O, no locks; the bridge holds its lock).
//
// A message is waiting until the bridge hands it to data_publish, then in
// flight until its acknowledgement. data_publish returns no message id and
// the publish handler gets only one, so acknowledgements are matched by
// order: the j-th acknowledgement of a run removes the j-th entry that the
// run put in flight. One run is one libmosquitto client, which sends its
// QoS 1 messages in the order they were published (also when it sends them
// again after a reconnect), and MQTT 3.1.1 brokers acknowledge them in the
// order received; so every acknowledgement that comes before a message's
// own is of a message handed over before it. A message the client may hold
// therefore needs an entry of its own, in order: when data_publish answers
// 4 the message may be in libmosquitto's queue or not (the library refuses
// without calling it while a reconnect has no session), and a ghost keeps
// its place, which an acknowledgement removes without crediting anyone,
// while the message itself waits to be sent again. An entry is then reached
// only after as many acknowledgements as there are entries before it, none
// of them its own: no message leaves before the broker has acknowledged it,
// though one may stay in flight after it (a ghost that got no
// acknowledgement shifts the later ones by one) and be sent again at the
// run's end. Messages still in flight when a run ends may or may not have
// arrived; they are sent again in the next run (so the cloud may see a
// message twice, as QoS 1 allows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct QueuedMessage {
  std::uint64_t seq = 0;  // order of acceptance, unique for the queue's life
  std::string payload;
  bool resent = false;  // handed to data_publish before, and that may have reached the broker
};

class Outbox {
 public:
  // `capacity`: messages kept waiting; `window`: messages in flight at most.
  Outbox(std::size_t capacity, std::size_t window);

  // Keeps `message` as the newest waiting one. When more than `capacity`
  // wait, the oldest waiting ones are dropped and returned.
  std::vector<QueuedMessage> accept(QueuedMessage message);

  // The oldest waiting message, now in flight; none when nothing waits or
  // the window is full.
  std::optional<QueuedMessage> take();

  // True when take() would give a message. Each ghost of the run widens the
  // window by one: a ghost that no acknowledgement reaches leaves one entry
  // more in flight than the client holds, until the run ends, and counting
  // it would narrow the window for good (a run with as many such ghosts as
  // the window would send nothing more). The bridge makes about one ghost
  // per session at most (after a 4 it waits for the next), so the client
  // holds a few more than the window at worst; libmosquitto queues beyond
  // its own limit of 20 rather than refusing.
  bool can_take() const { return !waiting_.empty() && in_flight_.size() < window_ + ghosts_made_; }

  // data_publish did not take the message `seq` (nothing queued in
  // libmosquitto): it waits again, in front. No effect when the run has
  // already ended and put it back.
  void unsent(std::uint64_t seq);

  // data_publish answered 4 for the message `seq`: it may or may not be in
  // libmosquitto's queue. A ghost takes its place in flight and the message
  // waits again, in front, marked resent. False when it is no longer in
  // flight (acknowledged while data_publish returned, or put back by the
  // run's end).
  bool not_confirmed(std::uint64_t seq);

  // data_publish refused the message `seq` for good: it leaves the queue
  // and is returned, to be counted as dropped. With `maybe_queued` (a
  // refusal that libmosquitto may give after queueing it) a ghost takes
  // its place in flight.
  std::optional<QueuedMessage> refused(std::uint64_t seq, bool maybe_queued = false);

  // An acknowledgement of the current run: the oldest entry in flight has
  // arrived. None when nothing was in flight or that entry was a ghost.
  std::optional<QueuedMessage> acknowledged();

  // The run ended: ghosts go, and the messages still in flight wait again,
  // in front, in their order, marked as resent. Returns what no longer
  // fits the capacity (the oldest first).
  std::vector<QueuedMessage> run_ended();

  std::size_t waiting() const { return waiting_.size(); }
  // Messages in flight; ghosts are not messages (theirs wait again).
  std::size_t in_flight() const { return in_flight_.size() - ghosts_; }
  std::size_t ghosts() const { return ghosts_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    QueuedMessage message;  // of a ghost, only the sequence number
    bool ghost = false;
  };
  std::vector<QueuedMessage> trim();
  // The entry of the message `seq` in flight: the newest one, since the
  // bridge publishes one at a time and looks at each result before the
  // next; end() when it is no longer in flight.
  std::deque<Entry>::iterator newest(std::uint64_t seq);
  // Puts a ghost in the place of `entry` and returns the message.
  QueuedMessage leave_ghost(Entry &entry);
  std::size_t capacity_;
  std::size_t window_;
  std::deque<QueuedMessage> waiting_;
  std::deque<Entry> in_flight_;
  std::size_t ghosts_ = 0;       // ghost entries in flight
  std::size_t ghosts_made_ = 0;  // in this run
};

}  // namespace host
