#include "outbox.h"

#include <algorithm>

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
  if (waiting_.empty() || in_flight_.size() >= window_) return std::nullopt;
  in_flight_.push_back(std::move(waiting_.front()));
  waiting_.pop_front();
  return in_flight_.back();
}

void Outbox::unsent(std::uint64_t seq) {
  // Only the newest in-flight message can be refused: the bridge publishes
  // one at a time and looks at each result before the next.
  if (in_flight_.empty() || in_flight_.back().seq != seq) return;
  waiting_.push_front(std::move(in_flight_.back()));
  in_flight_.pop_back();
}

std::optional<QueuedMessage> Outbox::refused(std::uint64_t seq) {
  if (in_flight_.empty() || in_flight_.back().seq != seq) return std::nullopt;
  QueuedMessage message = std::move(in_flight_.back());
  in_flight_.pop_back();
  return message;
}

std::optional<QueuedMessage> Outbox::acknowledged() {
  if (in_flight_.empty()) return std::nullopt;
  QueuedMessage message = std::move(in_flight_.front());
  in_flight_.pop_front();
  return message;
}

std::vector<QueuedMessage> Outbox::run_ended() {
  while (!in_flight_.empty()) {
    in_flight_.back().resent = true;
    waiting_.push_front(std::move(in_flight_.back()));
    in_flight_.pop_back();
  }
  return trim();
}

}  // namespace host
