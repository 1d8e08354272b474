// The three links against the scripted MQTT peer while host threads call
// the operations from before the start: nothing comes before the CONNECT,
// and a disconnect during the set-up is held until it. These run under
// ThreadSanitizer too.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_case.h"

namespace {

// Host threads that publish and subscribe without pause, counting what
// found no client or no session and what went through.
class HostCalls {
 public:
  explicit HostCalls(Link &link) {
    threads_.emplace_back([this, &link] { call([&] { return link.publish("early", link.data_topic.c_str()); }, published); });
    threads_.emplace_back([this, &link] { call([&] { return link.subscribe("early/x", 0); }, subscribed); });
  }
  ~HostCalls() { stop(); }
  void stop() {
    stop_ = true;
    for (auto &t : threads_)
      if (t.joinable()) t.join();
  }
  // Waits until a thousand more calls were refused, or one more went
  // through (which, while a connect is held, would put its packet first).
  bool more_refusals() {
    const long from = refused, through = published + subscribed;
    return poll_until([&] { return refused > from + 1000 || published + subscribed > through; }, 10s);
  }
  std::atomic<long> refused{0}, published{0}, subscribed{0};

 private:
  void call(const std::function<int()> &operation, std::atomic<long> &done) {
    while (!stop_) {
      const int rc = operation();
      if (rc == MOSQ_ERR_SUCCESS) {
        ++done;
        // At a host's pace once they reach the client: a flood without
        // pause would keep libmosquitto's loop writing.
        std::this_thread::sleep_for(1ms);
      } else {
        EXPECT_TRUE(local_test::one_of(rc, {-1, MOSQ_ERR_INVAL, MOSQ_ERR_NO_CONN})) << rc;
        ++refused;
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class ProtocolHostThreads : public Protocol {
 protected:
  // The next connection with connects held until the host threads have
  // been refused a while, then (for the cloud) with its handshake held too:
  // the first packet must be the CONNECT. Answers CONNACK 0 and waits until
  // both kinds of call have gone through.
  void connect_while_hosts_call(HostCalls &calls) {
    ASSERT_TRUE(calls.more_refusals());
    peer->release_connects();
    peer->accept_tcp();
    const long connected_at = calls.refused;
    ASSERT_TRUE(calls.more_refusals());
    peer->handshake();
    std::printf("%ld calls refused, %ld of them after the TCP connect\n", calls.refused.load(),
                calls.refused - connected_at);
    EXPECT_EQ(peer->expect_connect(), link->expected_connect());
    const int before = events.connects;
    peer->send(connack(0));
    ASSERT_TRUE(poll_until([&] { return events.connects == before + 1 && calls.published > 0 && calls.subscribed > 0; }, 10s));
  }
  // Stops the host threads and ends the run: everything after the CONNECT
  // was their publishes and subscriptions, over `sessions` connections.
  void end_run_after_host_calls(StartRun &run, HostCalls &calls, int sessions) {
    calls.stop();
    link->end_after_this_cycle();
    ASSERT_EQ(link->disconnect(), MOSQ_ERR_SUCCESS);
    int publishes = 0, subscribes = 0;
    for (Bytes p = peer->next(); type_of(p) != kDisconnect; p = peer->next()) {
      if (type_of(p) == kPublish) {
        EXPECT_EQ(hex(p), hex(encode(Publish{link->data_topic, "early", 0, false, false, 0})));
        ++publishes;
      } else if (type_of(p) == kSubscribe) {
        EXPECT_EQ(hex(p), hex(subscribe(packet_id(p), "early/x", 0)));
        ++subscribes;
      } else {
        ADD_FAILURE() << "unexpected packet " << hex(p);
      }
    }
    peer->expect_closed();
    EXPECT_EQ(run.wait(15s), link->ended_result());
    EXPECT_GE(publishes + subscribes, 1);
    EXPECT_EQ(peer->connections(), sessions);
    EXPECT_EQ(events.connects, sessions);
  }
};

// Host threads publish and subscribe without pause from before the start:
// while the connect call waits every call finds no client, and the first
// packet on the wire is the CONNECT; the calls that reach the client come
// after it.
TEST_P(ProtocolHostThreads, NothingComesBeforeTheConnect) {
  peer->hold_connects();
  HostCalls calls(*link);
  StartRun run(*link, *peer);
  connect_while_hosts_call(calls);
  end_run_after_host_calls(run, calls, 1);
}

// The same across libmosquitto's own reconnect after the peer hangs up:
// from the loss to the new CONNACK the calls find no session, and the new
// connection's first packet is the CONNECT.
TEST_P(ProtocolHostThreads, NothingComesBeforeTheConnectOfAReconnect) {
  StartRun run(*link, *peer);
  connect_session();
  HostCalls calls(*link);
  ASSERT_TRUE(poll_until([&] { return calls.published > 0 && calls.subscribed > 0; }, 10s));
  peer->hold_connects();
  peer->close();
  connect_while_hosts_call(calls);
  end_run_after_host_calls(run, calls, 2);
}

// A disconnect asked for by a host thread while the start is inside its
// connect call is held (0): the connect goes out, then the DISCONNECT, and
// the run ends without waiting for a CONNACK. The UART link connects again
// at its next cycle, with the same CONNECT.
TEST_P(ProtocolHostThreads, DisconnectDuringTheSetUpIsHeldUntilTheConnect) {
  peer->hold_connects();
  StartRun run(*link, *peer);
  int rc = MOSQ_ERR_INVAL;
  std::thread host([&] {
    const auto limit = Clock::now() + 10s;
    while ((rc = link->disconnect()) == MOSQ_ERR_INVAL && Clock::now() < limit) std::this_thread::yield();
  });
  host.join();
  // The queue is still full, so the connect call cannot have returned.
  ASSERT_EQ(rc, MOSQ_ERR_SUCCESS);
  EXPECT_FALSE(run.returned());
  peer->release_connects();
  EXPECT_EQ(peer->expect_connect(), link->expected_connect());
  peer->expect(disconnect());
  peer->expect_closed();
  if (link->ended_result() == -1) {
    const auto ended = Clock::now();
    EXPECT_EQ(connect_session(), link->expected_connect());
    EXPECT_GE(Clock::now() - ended, 4500ms);
    end_run(run);
  } else {
    EXPECT_EQ(run.wait(15s), link->ended_result());
  }
  EXPECT_EQ(events.connects, link->ended_result() == -1 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Links, ProtocolHostThreads, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });
}  // namespace
