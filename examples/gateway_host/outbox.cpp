#include "outbox.h"

#include <algorithm>
#include <iterator>

namespace host {

Outbox::Outbox(std::size_t capacity, std::size_t window)
    : capacity_(std::max<std::size_t>(capacity, 1)), window_(std::max<std::size_t>(window, 1)) {}

std::vector<QueuedMessage> Outbox::trim() {
  std::vector<QueuedMessage> dropped;
  while (waiting_.size() > capacity_) {
    dropped.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return dropped;
}

std::vector<QueuedMessage> Outbox::accept(QueuedMessage message) {
  waiting_.push_back(std::move(message));
  return trim();
}

std::optional<QueuedMessage> Outbox::take() {
  if (!can_take()) return std::nullopt;
  in_flight_.push_back(Entry{std::move(waiting_.front()), false});
  waiting_.pop_front();
  return in_flight_.back().message;
}

std::deque<Outbox::Entry>::iterator Outbox::newest(std::uint64_t seq) {
  if (in_flight_.empty() || in_flight_.back().ghost || in_flight_.back().message.seq != seq) return in_flight_.end();
  return std::prev(in_flight_.end());
}

QueuedMessage Outbox::leave_ghost(Entry &entry) {
  QueuedMessage message = std::move(entry.message);
  entry.message = QueuedMessage{message.seq, {}, false};
  entry.ghost = true;
  ++ghosts_;
  ++ghosts_made_;
  return message;
}

void Outbox::unsent(std::uint64_t seq) {
  auto entry = newest(seq);
  if (entry == in_flight_.end()) return;
  waiting_.push_front(std::move(entry->message));
  in_flight_.erase(entry);
}

bool Outbox::not_confirmed(std::uint64_t seq) {
  auto entry = newest(seq);
  if (entry == in_flight_.end()) return false;
  QueuedMessage message = leave_ghost(*entry);
  message.resent = true;
  waiting_.push_front(std::move(message));
  return true;
}

std::optional<QueuedMessage> Outbox::refused(std::uint64_t seq, bool maybe_queued) {
  auto entry = newest(seq);
  if (entry == in_flight_.end()) return std::nullopt;
  if (maybe_queued) return leave_ghost(*entry);
  QueuedMessage message = std::move(entry->message);
  in_flight_.erase(entry);
  return message;
}

std::optional<QueuedMessage> Outbox::acknowledged() {
  if (in_flight_.empty()) return std::nullopt;
  Entry entry = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (entry.ghost) {
    --ghosts_;
    return std::nullopt;
  }
  return std::move(entry.message);
}

std::vector<QueuedMessage> Outbox::run_ended() {
  // No acknowledgement of the run's client can come any more.
  while (!in_flight_.empty()) {
    Entry &entry = in_flight_.back();
    if (!entry.ghost) {
      entry.message.resent = true;
      waiting_.push_front(std::move(entry.message));
    }
    in_flight_.pop_back();
  }
  ghosts_ = ghosts_made_ = 0;
  return trim();
}

}  // namespace host
