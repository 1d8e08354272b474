// Host threads against each link's set-up and teardown, over a real
// broker: operations called while connections come and go, and publishers
// that never pause while the host disconnects. These also run under
// ThreadSanitizer.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_rows.h"

namespace {

using namespace links_test;
using local_test::one_of;

LinkHost *current = nullptr;  // the handlers' host

// How many sessions the cycles of one UART call make, and how many connect
// attempts they may take for them (see on_log).
constexpr int kSessions = 3;
constexpr int kMostAttempts = 10;
std::atomic<int> sessions{0}, attempts{0};
std::atomic<bool> session_up{false};
// Whether the host changes the QoS at every session.
std::atomic<bool> change_qos{false};

// Every session subscribes to the request topic; with `change_qos` the
// host changes the QoS while the connection runs, a write that must race
// with nothing. The UART call ends at the cycle after its kSessions-th
// session.
void on_connect(mosquitto *, void *user, int rc) {
  if (rc != 0) return;
  const adapter::Kind kind = current->link.kind;
  const int n = ++sessions;
  if (change_qos) __atomic_store_n(adapter::topic_qos(kind, user), n % 2, __ATOMIC_RELAXED);
  current->link.subscribe(adapter::request_topic(kind, user), 0);
  if (n == kSessions) current->end_after_this_cycle();
  session_up = true;
}
// Every connect attempt, the start's own and the loop's, logs its CONNECT.
// libmosquitto 2.0.11 may send a packet that a host thread queued just
// before the CONNECT, and the broker then drops the connection; the UART
// call is bounded by attempts rather than left to wait for luck.
void on_log(mosquitto *, void *, int, const char *text) {
  if (std::strstr(text, "sending CONNECT") && ++attempts == kMostAttempts) current->end_after_this_cycle();
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}

class LinkThreads : public LinkOnBroker {
 protected:
  void SetUp() override {
    LinkOnBroker::SetUp();
    sessions = attempts = 0;
    session_up = false;
    change_qos = false;
    current = host.get();
    host->link.register_handlers({on_connect, on_message, on_subscribe, on_log, nullptr, nullptr});
  }
  void TearDown() override {
    LinkOnBroker::TearDown();
    current = nullptr;
  }
};

// Host threads call the operations while connections are set up and torn
// down one after another (runs of the start, or the cycles of one UART
// call); under the sanitizers this shows that no operation reaches a client
// that is being configured or destroyed. Each result is one that
// libmosquitto gives, or the library's own for no client.
TEST_P(LinkThreads, OperationsFromHostThreadsDuringSetUpAndTeardown) {
  const LinkRow &row = GetParam();
  const adapter::Link &link = host->link;
  change_qos = true;
  std::atomic<bool> stop{false};
  std::atomic<int> published{0}, without_client{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto last_disconnect = Clock::now();
      for (unsigned i = 0; !stop; ++i) {
        // A UART publish with a client writes a result line: every other pass.
        if (!row.cycles || i % 2 == 0) {
          const int rc = link.publish("load", "links/data");
          EXPECT_TRUE(one_of(rc, {-1, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
          if (rc == MOSQ_ERR_SUCCESS) ++published;
          if (rc == -1) ++without_client;
        }
        std::vector<int> others = {link.subscribe("links/x", 1), link.unsubscribe("links/x")};
        if (link.setwill) others.push_back(link.setwill("kt/dev/gw/GW0001/will", "w", 1));
        if (link.clearwill) others.push_back(link.clearwill());
        for (int rc : others) EXPECT_TRUE(one_of(rc, {MOSQ_ERR_INVAL, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
        if (t != 0) continue;
        if (!row.cycles) {
          // The disconnects start once a publish has gone through, so the
          // first run lives until one does, whatever the scheduler
          // (sanitizers, emulation).
          if (published > 0) {
            const int rc = link.disconnect();
            EXPECT_TRUE(one_of(rc, {MOSQ_ERR_INVAL, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
          }
          continue;
        }
        // One thread ends each session a little after it began, then goes
        // on disconnecting into the teardown; it also ends a cycle that has
        // had no session for two seconds.
        if (session_up.exchange(false) || Clock::now() - last_disconnect > 2s) {
          std::this_thread::sleep_for(20ms);
          for (int d = 0; d < 50; ++d) {
            const int rc = link.disconnect();
            EXPECT_TRUE(one_of(rc, {MOSQ_ERR_INVAL, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
          }
          last_disconnect = Clock::now();
        }
        // About a thousand passes a second per thread: at ten times that,
        // libmosquitto's race with the CONNECT (see on_log) spoils nearly
        // every connect and no session comes.
        std::this_thread::sleep_for(1ms);
      }
    });

  std::string err;
  if (row.cycles) {
    int rc;
    {
      testing_support::Capture capture;
      rc = host->start_here();
      err = capture.err();
      stop = true;
      for (auto &t : threads) t.join();
    }
    std::printf("%d sessions in %d connect attempts\n", sessions.load(), attempts.load());
    EXPECT_EQ(rc, -1);
    EXPECT_GE(sessions, 1);
    EXPECT_TRUE(sessions == kSessions || attempts >= kMostAttempts)
        << sessions << " sessions, " << attempts << " attempts";
    EXPECT_NE(err.find("start_client_uart: refused: the gateway id is longer than 23 characters.\n"),
              std::string::npos)
        << err;
  } else {
    // Fifteen runs at least, more until both kinds of result have come.
    int runs = 0;
    for (; runs < 15 || ((published == 0 || without_client == 0) && runs < 100); ++runs)
      EXPECT_EQ(host->start_here(), 0);
    stop = true;
    for (auto &t : threads) t.join();
    std::printf("%d runs\n", runs);
  }
  std::printf("%d publishes accepted, %d without a client\n", published.load(), without_client.load());
  EXPECT_GT(published, 0);
  EXPECT_GT(without_client, 0);
  EXPECT_EQ(link.client(), nullptr);
  EXPECT_EQ(topics_of(link), nullptr);
}

// Sixteen threads publishing without pause: once the handle is withdrawn
// their calls find no client and hold nothing up, and the call returns
// within its bound of the host's disconnect.
TEST_P(LinkThreads, PublishersDoNotHoldUpTheTeardown) {
  const LinkRow &row = GetParam();
  const adapter::Link &link = host->link;
  testing_support::Capture capture;  // the UART link writes a result line per publish
  host->start();
  ASSERT_TRUE(poll_until([] { return sessions == 1; }, 10s));
  std::atomic<bool> stop{false};
  std::atomic<long> published{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      while (!stop)
        if (link.publish("load", "links/data") == MOSQ_ERR_SUCCESS) ++published;
    });
  // A thousand accepted: libmosquitto writes what is queued before the
  // DISCONNECT, so the time the loop takes to end grows with it.
  ASSERT_TRUE(poll_until([&] { return published >= 1000; }, 10s));
  host->end_after_this_cycle();
  const auto asked = Clock::now();
  EXPECT_EQ(link.disconnect(), MOSQ_ERR_SUCCESS);
  const bool torn_down = poll_until([&] { return link.client() == nullptr; }, 5s);
  const auto took = Clock::now() - asked;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(asked + row.return_bound - Clock::now());
  const bool ended = poll_until([&] { return host->returned.load(); }, std::max(left, 0ms));
  stop = true;
  for (auto &t : threads) t.join();
  host->runner.join();
  std::fprintf(stderr, "%ld publishes accepted; torn down %lld ms after the disconnect\n", published.load(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(torn_down) << "the client was still up 5 s after the disconnect";
  EXPECT_TRUE(ended) << "the call had not returned " << row.return_bound.count() << " ms after the disconnect";
  EXPECT_EQ(host->result, row.ended_result);
  EXPECT_GT(published, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkThreads, ::testing::ValuesIn(kLinkRows), row_name);

}  // namespace
