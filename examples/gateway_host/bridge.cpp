#include "bridge.h"

#include <mosquitto.h>

#include <cstdio>

namespace host {

Bridge::Bridge(std::size_t capacity, std::string folder, int (*publish)(const char *, const char *),
               std::size_t window)
    : outbox_(capacity, window), folder_(std::move(folder)), publish_(publish) {}

Bridge::~Bridge() { stop(); }

bool Bridge::open(std::string &error) {
  if (folder_.empty()) return true;
  spool_ = std::make_unique<Spool>(folder_);
  if (!spool_->ok()) {
    error = spool_->error();
    // A bridge that never opened has nothing to report at its stop.
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    return false;
  }
  std::vector<QueuedMessage> kept = spool_->load();
  std::lock_guard<std::mutex> lock(mutex_);
  for (QueuedMessage &message : kept) {
    next_seq_ = message.seq + 1;
    ++counts_.accepted;
    drop(outbox_.accept(std::move(message)), "the queue is full, the oldest goes");
  }
  if (!kept.empty())
    std::printf("[bridge] %zu messages from %s wait for the cloud\n", outbox_.waiting(), folder_.c_str());
  return true;
}

void Bridge::start() {
  thread_ = std::thread([this] { forward(); });
}

void Bridge::drain(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::size_t left = outbox_.waiting() + outbox_.in_flight();
  // With the link down no acknowledgement can come, so waiting would only delay the stop.
  if (left == 0 || !up_) return;
  std::printf("[bridge] waiting up to %.1f s for the cloud to take %zu messages\n",
              static_cast<double>(limit.count()) / 1000.0, left);
  changed_.wait_for(lock, limit, [this] { return !up_ || outbox_.waiting() + outbox_.in_flight() == 0; });
}

void Bridge::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call, such as the destructor's after an explicit stop(), ends here, so the
    // leftovers are counted and reported once.
    if (quit_) return;
    quit_ = true;
  }
  changed_.notify_all();
  // Joined with mutex_ released: forward() needs it to see quit_ and to finish a publish under
  // way.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Whatever is still in flight may have arrived: it waits with the rest.
  drop(outbox_.run_ended(), "the queue is full, the oldest goes");
  const std::size_t left = outbox_.waiting();
  if (left > 0 && spool_) {
    std::printf("[bridge] %zu messages not yet delivered are kept in %s\n", left, folder_.c_str());
  } else if (left > 0) {
    counts_.dropped += left;
    std::printf("[bridge] dropped %zu messages not yet delivered: no queue folder (%llu dropped in all)\n", left,
                static_cast<unsigned long long>(counts_.dropped));
  }
  std::printf("[bridge] cloud messages: %llu accepted, %llu delivered, %llu sent again, %llu dropped\n",
              static_cast<unsigned long long>(counts_.accepted), static_cast<unsigned long long>(counts_.delivered),
              static_cast<unsigned long long>(counts_.resent), static_cast<unsigned long long>(counts_.dropped));
}

// Called with mutex_ held.
void Bridge::drop(std::vector<QueuedMessage> dropped, const char *why) {
  for (const QueuedMessage &message : dropped) {
    ++counts_.dropped;
    // Without this the dropped message would come back from disk at the next open().
    if (spool_) spool_->remove(message.seq);
    std::printf("[bridge] dropped a message for the cloud: %s (%llu dropped in all)\n", why,
                static_cast<unsigned long long>(counts_.dropped));
  }
}

void Bridge::accept(const std::string &payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  QueuedMessage message{next_seq_++, payload, false};
  ++counts_.accepted;
  // Saved first, because the outbox call below moves the message away. A failed save costs only
  // the disk copy.
  if (spool_ && !spool_->save(message))
    std::printf("[bridge] not kept on disk: %s (kept in memory)\n", spool_->error().c_str());
  drop(outbox_.accept(std::move(message)), "the queue is full, the oldest goes");
  if (!up_)
    std::printf("[bridge] local -> cloud data topic: queued, cloud link down (%zu waiting)\n", outbox_.waiting());
  changed_.notify_all();
}

void Bridge::watch_acknowledgements(std::chrono::milliseconds bound, std::function<void()> leave) {
  std::lock_guard<std::mutex> lock(mutex_);
  watch_.set_bound(bound);
  leave_ = std::move(leave);
  changed_.notify_all();
}

void Bridge::link_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  // libmosquitto has sent the messages it kept again by now; ghosts may
  // or may not be among them, so they are not counted.
  watch_.connected(std::chrono::steady_clock::now(), outbox_.in_flight());
  up_ = true;
  ++session_;
  held_ = false;
  changed_.notify_all();
}

void Bridge::link_down() {
  std::lock_guard<std::mutex> lock(mutex_);
  up_ = false;
  watch_.disconnected();
  changed_.notify_all();
}

void Bridge::acknowledged() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any callback, a ghost's too, is news from the broker.
  watch_.acknowledged(std::chrono::steady_clock::now());
  std::optional<QueuedMessage> message = outbox_.acknowledged();
  if (!message) return;
  ++counts_.delivered;
  if (spool_) spool_->remove(message->seq);
  changed_.notify_all();
}

void Bridge::run_ended() {
  std::lock_guard<std::mutex> send(send_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  up_ = false;
  watch_.disconnected();
  const std::size_t again = outbox_.in_flight();
  if (again > 0) std::printf("[bridge] %zu messages unacknowledged when the run ended: they are sent again\n", again);
  drop(outbox_.run_ended(), "the queue is full, the oldest goes");
}

void Bridge::wait_for_work(std::unique_lock<std::mutex> &lock) {
  for (;;) {
    if (quit_ || can_send()) return;
    const std::optional<AckWatch::Clock::time_point> due = watch_.deadline();
    if (!due) {
      changed_.wait(lock);
    } else if (changed_.wait_until(lock, *due) == std::cv_status::timeout) {
      return;
    }
  }
}

void Bridge::forward() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wait_for_work(lock);
      if (quit_) return;
    }
    std::lock_guard<std::mutex> send(send_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Looked at again under both locks: the run may have ended meanwhile.
    if (quit_) return;
    const auto now = std::chrono::steady_clock::now();
    if (watch_.fire(now)) {
      std::printf("[bridge] no acknowledgement from the cloud for %.1f s with %zu messages outstanding: "
                  "the node is taken as gone\n",
                  static_cast<double>(watch_.silent_for(now).count()) / 1000.0, watch_.outstanding());
      std::function<void()> leave = leave_;
      lock.unlock();
      // Under send_mutex_: run_ended() waits, so `leave` ends this run.
      if (leave) leave();
      continue;
    }
    if (!can_send()) continue;
    std::optional<QueuedMessage> message = outbox_.take();
    if (!message) continue;
    const std::uint64_t session = session_;
    // Counted before the call: its acknowledgement may come before it returns.
    watch_.handing(now);
    lock.unlock();
    // Not under mutex_: the loop thread takes it in the publish handler.
    const int rc = publish_(message->payload.c_str(), nullptr);
    lock.lock();
    if (rc != MOSQ_ERR_SUCCESS) watch_.not_handed();
    if (rc == MOSQ_ERR_SUCCESS) {
      if (message->resent) ++counts_.resent;
      std::printf("[bridge] local -> cloud data topic: sent\n");
    } else if (rc == MOSQ_ERR_NO_CONN) {
      // Either the library refused without calling libmosquitto (no session
      // during a reconnect: nothing queued, no acknowledgement will come),
      // or libmosquitto queued the message and sends it after its next
      // CONNACK (an acknowledgement comes in its turn). The bridge sends it
      // again; a ghost keeps its place in flight (outbox.h).
      if (outbox_.not_confirmed(message->seq)) {
        std::printf("[bridge] local -> cloud data topic: not confirmed (connection lost): it is sent again\n");
        // A 4 of an older session than the current one does not hold the
        // sending back: its reconnect has already come.
        if (session == session_) held_ = true;
      } else {
        // Acknowledged while data_publish returned.
        std::printf("[bridge] local -> cloud data topic: sent\n");
      }
    } else if (rc < 0) {
      // No client: the run is ending. The message waits for the next one.
      outbox_.unsent(message->seq);
      up_ = false;
    } else {
      // libmosquitto also answers MOSQ_ERR_NOMEM when it has queued the
      // message and only its first write failed; it then sends it after its
      // next reconnect, and the acknowledgement must not be credited to a
      // later message.
      std::vector<QueuedMessage> refused;
      if (std::optional<QueuedMessage> gone = outbox_.refused(message->seq, rc == MOSQ_ERR_NOMEM))
        refused.push_back(std::move(*gone));
      std::string why = std::string("refused by libmosquitto: ") + mosquitto_strerror(rc);
      drop(std::move(refused), why.c_str());
    }
  }
}

BridgeCounts Bridge::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  BridgeCounts counts = counts_;
  // These two fields are filled only in the copy, from the outbox under the same lock, so they
  // match the counters beside them.
  counts.waiting = outbox_.waiting();
  counts.in_flight = outbox_.in_flight();
  return counts;
}

}  // namespace host
