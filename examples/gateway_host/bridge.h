// The bridge's way to the cloud: store and forward for QoS 1.
//
// Every message the host accepts for the cloud data topic goes into the
// outbox (and, with a queue folder, onto disk) and is sent by one forwarder
// thread while the cloud link is connected; it leaves the queue when the
// broker has acknowledged it. A full queue drops its oldest message with a
// counted line; nothing accepted disappears without one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ack_watch.h"
#include "outbox.h"
#include "spool.h"

namespace host {

struct BridgeCounts {
  std::uint64_t accepted = 0;
  std::uint64_t delivered = 0;  // acknowledged by the broker
  std::uint64_t dropped = 0;    // queue full, refused by libmosquitto, or left at the stop without a folder
  std::uint64_t resent = 0;     // taken by data_publish again after a hand-over that may have reached the broker
  std::size_t waiting = 0;
  std::size_t in_flight = 0;
};

class Bridge {
 public:
  // `publish` is data_publish (null topic: the data topic). At most
  // `window` messages are in flight at a time, within libmosquitto's own
  // limit of 20, so that the queue stays here and not in the client.
  Bridge(std::size_t capacity, std::string folder, int (*publish)(const char *, const char *),
         std::size_t window = 16);
  ~Bridge();
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Opens the folder and takes up what a previous run left there; false
  // with `error` when the folder cannot be used.
  bool open(std::string &error);
  void start();
  // While the link is up, waits up to `limit` for everything accepted to
  // be acknowledged: a stop should not leave behind what is about to arrive.
  void drain(std::chrono::milliseconds limit);
  // Ends the forwarder and reports what is left.
  void stop();

  // With messages outstanding on a connected link and no acknowledgement
  // for `bound` (0: never), the forwarder prints a line and calls `leave`
  // (once per connect, while no run can end: see send_mutex_). Only for a
  // link that publishes with QoS 1 (ack_watch.h).
  void watch_acknowledgements(std::chrono::milliseconds bound, std::function<void()> leave);

  // A message for the cloud data topic.
  void accept(const std::string &payload);

  // From the cloud link's handlers: connected (after the QoS is set; each
  // call is a new session), disconnected, and an acknowledgement (the
  // message id is not used: see outbox.h).
  void link_up();
  void link_down();
  void acknowledged();
  // From the cloud link's thread once start_client has returned.
  void run_ended();

  BridgeCounts counts() const;

 private:
  void forward();
  bool can_send() const { return up_ && !held_ && outbox_.can_take(); }
  // Waits until there is something to send, the stop, or the watch's
  // deadline; called with mutex_ held.
  void wait_for_work(std::unique_lock<std::mutex> &lock);
  void drop(std::vector<QueuedMessage> dropped, const char *why);
  mutable std::mutex mutex_;
  // Held across each data_publish and by run_ended(), so that a publish
  // meant for one run never reaches the client of the next.
  std::mutex send_mutex_;
  std::condition_variable changed_;
  Outbox outbox_;
  std::string folder_;
  std::unique_ptr<Spool> spool_;
  int (*publish_)(const char *, const char *);
  std::uint64_t next_seq_ = 1;
  bool up_ = false;
  // Counts the sessions (link_up calls). After a 4 nothing is sent until a
  // session newer than the one the message was taken in: the library would
  // refuse again at once.
  std::uint64_t session_ = 0;
  bool held_ = false;
  bool quit_ = false;
  BridgeCounts counts_;
  AckWatch watch_;
  std::function<void()> leave_;
  std::thread thread_;
};

}  // namespace host
