// The bridge's forwarder thread and its acknowledgement matching, driven
// through the bridge's own seam: the publish function it takes in place of
// data_publish. The stand-in answers as the cloud library and libmosquitto
// do in each state of a connection, and keeps what they hold:
//   - no client (no run): -1, nothing queued;
//   - a client whose session is down (a reconnect's CONNECT is queued, or
//     the disconnect handler has run): 4 from the library's gate, nothing
//     queued, so no acknowledgement will ever come for it;
//   - a session up but libmosquitto's socket closed (before the disconnect
//     handler, or on the reconnect path that calls none): 4, but queued, and
//     sent after the next CONNACK of the run;
//   - connected: 0, queued and sent.
// The test plays the loop thread: CONNACKs (link_up), disconnect handlers
// (link_down), PUBACKs in the order the broker sends them (acknowledged)
// and the end of start_client (run_ended). At the end of each case a fresh
// run takes whatever the bridge still has, so that a message the bridge let
// go before its acknowledgement, and that libmosquitto then lost with its
// run, shows as missing at the broker.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"

namespace {

using namespace std::chrono_literals;
using host::Bridge;
using host::BridgeCounts;

constexpr auto kBound = 5s;

// The cloud library, libmosquitto's queue of one client and the broker.
class Cloud {
 public:
  struct Call {
    std::string payload;
    int rc;
  };

  // The data_publish stand-in.
  int publish(const char *text) {
    std::function<void()> during;
    int rc;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string payload(text);
      if (!client_) {
        rc = -1;
      } else if (!session_) {
        rc = MOSQ_ERR_NO_CONN;  // the gate: libmosquitto is not called
      } else {
        const bool no_memory = no_memory_.erase(payload) > 0;
        // libmosquitto queues the message before it tries to write it.
        held_.push_back(Held{payload, socket_ && !no_memory});
        rc = no_memory ? MOSQ_ERR_NOMEM : socket_ ? MOSQ_ERR_SUCCESS : MOSQ_ERR_NO_CONN;
      }
      calls_.push_back(Call{payload, rc});
      auto hook = during_.find(payload);
      if (hook != during_.end()) {
        during.swap(hook->second);
        during_.erase(hook);
      }
    }
    changed_.notify_all();
    // What the loop thread does while data_publish returns.
    if (during) during();
    return rc;
  }

  void attach(Bridge *bridge) { bridge_ = bridge; }

  // The first write of `payload` fails for memory after libmosquitto has
  // queued it.
  void fail_first_write(const std::string &payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    no_memory_.insert(payload);
  }
  // Runs `what` inside the first call for `payload`, after its answer is
  // decided.
  void during_call(const std::string &payload, std::function<void()> what) {
    std::lock_guard<std::mutex> lock(mutex_);
    during_[payload] = std::move(what);
  }

  // libmosquitto closed its socket; what it holds goes out again after the
  // next CONNACK.
  void lose() {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = false;
    for (Held &h : held_) h.on_wire = false;
  }
  // The library's disconnect handler.
  void disconnect_handler() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      socket_ = false;
      session_ = false;
    }
    bridge_->link_down();
  }
  // A reconnect's CONNECT is queued: no session from here to the CONNACK
  // (on libmosquitto's path that calls no disconnect handler, the host
  // still sees the link up).
  void connect_line() {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = true;
    session_ = false;
  }
  // CONNACK: the connect handler, then libmosquitto sends all it holds.
  void connack() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      socket_ = session_ = true;
      for (Held &h : held_) h.on_wire = true;
    }
    bridge_->link_up();
  }
  // The broker acknowledges what it received, in order: `n` PUBACKs.
  void acks(int n) {
    for (int i = 0; i < n; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto next = held_.begin();
        while (next != held_.end() && !next->on_wire) ++next;
        if (next == held_.end()) {
          ADD_FAILURE() << "no message on the wire to acknowledge";
          return;
        }
        ++arrived_[next->payload];
        held_.erase(next);
      }
      bridge_->acknowledged();
      // The bridge never counts more deliveries than there were.
      EXPECT_LE(bridge_->counts().delivered, distinct_arrived());
    }
  }
  // start_client returned: the client and its queue are gone. The next run
  // has a client whose session is up from its first CONNACK.
  void run_end() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.clear();
      socket_ = session_ = false;
      client_ = false;
    }
    bridge_->run_ended();
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = true;
  }

  // Waits until data_publish has been called `n` times in all.
  bool wait_calls(std::size_t n, std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
  }
  std::size_t call_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int times_arrived(const std::string &payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = arrived_.find(payload);
    return it == arrived_.end() ? 0 : it->second;
  }
  std::uint64_t distinct_arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_.size();
  }
  std::size_t on_wire() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Held &h : held_) n += h.on_wire ? 1 : 0;
    return n;
  }

  // Messages sent again: a call answered 0 for a message that an earlier
  // call may have brought to the broker, as far as the bridge can tell (any
  // answer but -1, with which nothing reached a client).
  std::uint64_t resends() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> handed;
    std::uint64_t again = 0;
    for (const Call &call : calls_) {
      if (call.rc == MOSQ_ERR_SUCCESS && handed.count(call.payload)) ++again;
      if (call.rc != -1) handed.insert(call.payload);
    }
    return again;
  }

 private:
  struct Held {
    std::string payload;
    bool on_wire;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  Bridge *bridge_ = nullptr;
  bool client_ = true, session_ = false, socket_ = false;
  std::deque<Held> held_;  // libmosquitto's unacknowledged QoS 1 messages
  std::vector<Call> calls_;
  std::map<std::string, int> arrived_;  // acknowledged by the broker, how often
  std::set<std::string> no_memory_;
  std::map<std::string, std::function<void()>> during_;
};

Cloud *cloud = nullptr;
int scripted_publish(const char *payload, const char *topic) {
  EXPECT_TRUE(topic == nullptr) << "the bridge publishes to the data topic";
  return cloud->publish(payload);
}

// One bridge (no folder) on a fresh stand-in.
class BridgeHostThreads : public ::testing::Test {
 public:
  void SetUp() override {
    cloud = &cloud_;
    bridge_ = std::make_unique<Bridge>(100, "", scripted_publish, 16);
    std::string error;
    ASSERT_TRUE(bridge_->open(error)) << error;
    cloud_.attach(bridge_.get());
    bridge_->start();
  }
  void TearDown() override {
    bridge_.reset();
    cloud = nullptr;
  }

  // A message for the cloud, while the bridge can send: waits until
  // data_publish has been called for it.
  void accept(const std::string &payload) {
    const std::size_t before = cloud_.call_count();
    bridge_->accept(payload);
    EXPECT_TRUE(cloud_.wait_calls(before + 1)) << payload << " was never handed to data_publish";
  }
  template <class Pred>
  bool wait_counts(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!pred(bridge_->counts())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // A new run takes all the bridge still has, and the broker acknowledges
  // each message.
  void flush() {
    cloud_.run_end();
    cloud_.connack();
    const bool empty = wait_counts([&](const BridgeCounts &c) {
      if (cloud_.on_wire() > 0) cloud_.acks(static_cast<int>(cloud_.on_wire()));
      return c.waiting + c.in_flight == 0;
    });
    EXPECT_TRUE(empty) << "the bridge kept messages a healthy run did not take";
  }
  // After everything was taken: nothing lost, and counts that add up.
  void expect_true_end(const std::vector<std::string> &accepted, const std::set<std::string> &dropped = {}) {
    flush();
    bridge_->stop();
    const BridgeCounts c = bridge_->counts();
    for (const std::string &payload : accepted) {
      if (!dropped.count(payload)) {
        EXPECT_GE(cloud_.times_arrived(payload), 1) << payload << " never reached the broker";
      }
    }
    EXPECT_EQ(c.accepted, accepted.size());
    EXPECT_EQ(c.dropped, dropped.size());
    EXPECT_EQ(c.delivered + c.dropped, c.accepted);
    EXPECT_EQ(c.waiting + c.in_flight, 0u);
    EXPECT_EQ(c.resent, cloud_.resends());
  }
  // The bridge sends nothing for a while (it holds back after a 4).
  bool quiet_after(std::size_t calls) { return !cloud_.wait_calls(calls + 1, 100ms); }

 protected:
  Cloud cloud_;
  std::unique_ptr<Bridge> bridge_;
};

// The library's gate refused the publish during a reconnect: nothing was
// queued and no acknowledgement comes for it. Later messages are
// acknowledged; the refused one is sent again and arrives.
TEST_F(BridgeHostThreads, AGateRefusalDuringAReconnectIsSentAgainAndNotCreditedWithALaterAcknowledgement) {
  cloud_.connack();
  accept("m1");
  accept("m2");
  cloud_.acks(1);
  // libmosquitto's loop reconnects without a disconnect handler: the host
  // still sees the link up.
  cloud_.lose();
  cloud_.connect_line();
  accept("m3");
  EXPECT_TRUE(wait_counts([](const BridgeCounts &c) { return c.waiting == 1 && c.in_flight == 1; }))
      << "m3, answered 4, should wait again";
  const std::size_t calls = cloud_.call_count();
  EXPECT_TRUE(quiet_after(calls)) << "the bridge sent again before a new session";
  cloud_.connack();  // libmosquitto sends m2 again
  EXPECT_TRUE(cloud_.wait_calls(calls + 1)) << "m3 was not sent again after the CONNACK";
  accept("m4");
  cloud_.acks(3);  // m2, m3, m4: every one that libmosquitto held
  EXPECT_EQ(cloud_.times_arrived("m3"), 1);
  expect_true_end({"m1", "m2", "m3", "m4"});
}

// The cases where the answer 4 races what the loop thread does, and where
// libmosquitto itself had queued the message (its acknowledgement comes,
// in order, among the others). Each case ends with messages libmosquitto
// held but the broker had not yet acknowledged, which the run's end loses
// there: a bridge that let one of them go early loses it for good.
struct Case {
  const char *id;  // the test's name
  const char *name;
  std::function<void(BridgeHostThreads &, Cloud &)> script;  // the test, the cloud side
  std::vector<std::string> accepted;
  std::set<std::string> dropped;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"QueuedAndAcknowledgedAfterTheReconnect", "libmosquitto queued it; its PUBACK comes after the reconnect, before the others'",
     [](BridgeHostThreads &self, Cloud &c) {
       c.connack();
       self.accept("m1");
       self.accept("m2");
       c.acks(1);
       c.lose();  // the disconnect handler has not run yet
       self.accept("m3");
       EXPECT_TRUE(self.wait_counts([](const BridgeCounts &n) { return n.waiting == 1 && n.in_flight == 1; }))
           << "m3, answered 4, should wait again";
       const std::size_t calls = c.call_count();
       c.disconnect_handler();
       c.connect_line();
       EXPECT_TRUE(self.quiet_after(calls)) << "the bridge sent during the reconnect";
       c.connack();  // libmosquitto sends m2 and its own m3
       EXPECT_TRUE(c.wait_calls(calls + 1)) << "m3 was not sent again after the CONNACK";
       self.accept("m4");
       c.acks(3);  // m2, libmosquitto's m3, the bridge's m3; m4 not yet
     },
     {"m1", "m2", "m3", "m4"},
     {}},
    {"QueuedAndAcknowledgedBeforeTheAnswer", "libmosquitto queued it, reconnected and had it acknowledged before data_publish returned",
     [](BridgeHostThreads &self, Cloud &c) {
       c.connack();
       self.accept("m1");
       c.lose();
       c.during_call("m2", [&c] {
         c.connect_line();
         c.connack();
         c.acks(2);  // m1 and m2
       });
       self.accept("m2");
       EXPECT_TRUE(self.wait_counts([](const BridgeCounts &n) { return n.delivered == 2; }));
       self.accept("m3");  // the 4 came from before this session: no holding back
       self.accept("m4");
       c.acks(1);  // m3; m4 not yet
     },
     {"m1", "m2", "m3", "m4"},
     {}},
    {"RefusedWhileTheConnackCame", "the gate refused it while the CONNACK came: sending goes on without another one",
     [](BridgeHostThreads &self, Cloud &c) {
       c.connack();
       self.accept("m1");
       c.acks(1);
       c.lose();
       c.connect_line();
       c.during_call("m2", [&c] { c.connack(); });
       const std::size_t calls = c.call_count();
       self.accept("m2");
       EXPECT_TRUE(c.wait_calls(calls + 2)) << "m2 was not sent again in the session that had come";
       self.accept("m3");
       self.accept("m4");
       c.acks(2);  // m2 and m3; m4 not yet
     },
     {"m1", "m2", "m3", "m4"},
     {}},
    {"QueuedButTheFirstWriteFailedForMemory", "libmosquitto queued it and its first write failed for memory: refused, sent by libmosquitto later",
     [](BridgeHostThreads &self, Cloud &c) {
       c.connack();
       self.accept("m1");
       c.fail_first_write("m2");
       self.accept("m2");
       EXPECT_TRUE(self.wait_counts([](const BridgeCounts &n) { return n.dropped == 1; }));
       self.accept("m3");
       c.acks(1);  // m1
       c.lose();
       c.disconnect_handler();
       c.connect_line();
       c.connack();  // libmosquitto sends m2 and m3
       self.accept("m4");
       c.acks(1);  // m2; m3 and m4 not yet
     },
     {"m1", "m2", "m3", "m4"},
     {"m2"}},
};

class BridgeHostThreadsTable : public BridgeHostThreads, public ::testing::WithParamInterface<Case> {};

TEST_P(BridgeHostThreadsTable, NoMessageLeavesBeforeItsAcknowledgementAndTheCountsAddUp) {
  const Case &c = GetParam();
  SCOPED_TRACE(c.name);
  c.script(*this, cloud_);
  expect_true_end(c.accepted, c.dropped);
}

INSTANTIATE_TEST_SUITE_P(Answers, BridgeHostThreadsTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.id; });

// The run reported as "6 accepted, 5 delivered, 1 sent again, 1 dropped"
// while the message answered 4 never reached the broker: the cloud loop's
// wait fails, libmosquitto reconnects with no disconnect handler, and the
// library's gate refuses a publish before the CONNACK. Then the host stops.
TEST_F(BridgeHostThreads, TheGateRefusalOfAReconnectThatReportedNoLossLosesNothingAtTheStop) {
  cloud_.connack();
  accept("m1");
  accept("m2");
  cloud_.acks(2);
  cloud_.lose();
  cloud_.connect_line();
  testing::internal::CaptureStdout();
  accept("m3");
  EXPECT_TRUE(wait_counts([](const BridgeCounts &c) { return c.waiting == 1; })) << "m3 should wait again";
  const std::size_t calls = cloud_.call_count();
  cloud_.connack();
  EXPECT_TRUE(cloud_.wait_calls(calls + 1)) << "m3 was not sent again";
  for (const char *m : {"m4", "m5", "m6"}) accept(m);
  cloud_.acks(4);  // all that libmosquitto held
  cloud_.run_end();
  bridge_->stop();
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char *m : {"m1", "m2", "m3", "m4", "m5", "m6"}) EXPECT_EQ(cloud_.times_arrived(m), 1) << m;
  const BridgeCounts c = bridge_->counts();
  EXPECT_EQ(c.accepted, 6u);
  // m1..m5 are confirmed. m6 arrived too, but the bridge cannot know: had
  // libmosquitto queued m3, its copy would have taken one more
  // acknowledgement, and m6's would still be due. With no queue folder the
  // stop drops it, with a line.
  EXPECT_EQ(c.delivered, 5u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.resent, 1u);  // m3
  EXPECT_EQ(c.resent, cloud_.resends());
  EXPECT_NE(out.find("[bridge] local -> cloud data topic: not confirmed (connection lost): it is sent again\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("maybe sent"), std::string::npos) << out;
  EXPECT_NE(out.find("[bridge] cloud messages: 6 accepted, 5 delivered, 1 sent again, 1 dropped\n"),
            std::string::npos)
      << out;
}

}  // namespace

namespace {

// The watch on the acknowledgements, on the forwarder's thread: a broker
// that takes messages and acknowledges none is left once, after the bound;
// an idle link, and one whose broker acknowledges, are never left, also
// when the link was idle for longer than the bound before a message came.
TEST_F(BridgeHostThreads, ABrokerThatAcknowledgesNothingForTheBoundIsLeftOnceAndAnAnsweringOneNever) {
  constexpr auto kWatch = 300ms;
  std::atomic<int> left{0};
  bridge_->watch_acknowledgements(kWatch, [&] { ++left; });
  cloud_.connack();
  std::this_thread::sleep_for(2 * kWatch);
  EXPECT_EQ(left, 0) << "an idle link is not a silent one";

  // Each message acknowledged within the bound, for three bounds.
  std::vector<std::string> accepted;
  for (int i = 0; i < 9; ++i) {
    accepted.push_back("answered " + std::to_string(i));
    accept(accepted.back());
    std::this_thread::sleep_for(kWatch / 3);
    cloud_.acks(1);
  }
  EXPECT_EQ(left, 0);

  // Silent from here: left once, about the bound after the last message.
  const auto sent = std::chrono::steady_clock::now();
  accepted.push_back("unanswered");
  accept(accepted.back());
  const auto limit = sent + kBound;
  while (left == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(left, 1);
  const auto after = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(after, kWatch);
  EXPECT_LT(after, kWatch + 500ms);
  std::this_thread::sleep_for(2 * kWatch);
  EXPECT_EQ(left, 1) << "once per connect";

  // The next run recounts: what it sends again is acknowledged in time.
  cloud_.run_end();
  cloud_.connack();
  ASSERT_TRUE(cloud_.wait_calls(accepted.size() + 1));
  cloud_.acks(1);
  std::this_thread::sleep_for(2 * kWatch);
  EXPECT_EQ(left, 1);
  expect_true_end(accepted);
}

}  // namespace
