// The bridge's store-and-forward queue of QoS 1 messages for the cloud, as
// a plain data structure (no I/O, no locks; the bridge holds its lock).
//
// A message is waiting until the bridge hands it to data_publish, then in
// flight until its acknowledgement. data_publish returns no message id and
// the publish handler gets only one, so acknowledgements are matched by
// order: one run is one libmosquitto client, which sends its QoS 1 messages
// in the order they were published, and MQTT 3.1.1 brokers acknowledge them
// in the order received. Messages still in flight when a run ends may or
// may not have arrived; they are sent again in the next run (so the cloud
// may see a message twice, as QoS 1 allows).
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
  bool resent = false;  // it was in flight when a run ended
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

  // True when take() would give a message.
  bool can_take() const { return !waiting_.empty() && in_flight_.size() < window_; }

  // data_publish did not take the message `seq` (nothing queued in
  // libmosquitto): it waits again, in front. No effect when the run has
  // already ended and put it back.
  void unsent(std::uint64_t seq);

  // data_publish refused the message `seq` for good: it leaves the queue
  // and is returned, to be counted as dropped.
  std::optional<QueuedMessage> refused(std::uint64_t seq);

  // An acknowledgement of the current run: the oldest message in flight
  // has arrived. None when nothing was in flight.
  std::optional<QueuedMessage> acknowledged();

  // The run ended: what is still in flight waits again, in front, in its
  // order, marked as resent. Returns what no longer fits the capacity
  // (the oldest first).
  std::vector<QueuedMessage> run_ended();

  std::size_t waiting() const { return waiting_.size(); }
  std::size_t in_flight() const { return in_flight_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::vector<QueuedMessage> trim();
  std::size_t capacity_;
  std::size_t window_;
  std::deque<QueuedMessage> waiting_;
  std::deque<QueuedMessage> in_flight_;
};

}  // namespace host
