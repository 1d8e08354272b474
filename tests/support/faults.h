// Network faults between a link and its broker, for the links that
// reconnect by themselves (the two local links). The links connect to port
// 1883 of the broker host, so the proxy takes that port on a loopback
// address of its own and forwards to a broker elsewhere.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "process.h"
#include "tcp_proxy.h"

namespace testing_support {

using namespace std::chrono_literals;

constexpr auto kKeepalive = 10s;
// A link notices a dead path by the missing keep-alive answer: one
// keep-alive until it sends the PINGREQ, one more until it gives up.
constexpr auto kRecoveryBound = 2 * kKeepalive + 5s;

// The handlers of the fault tests subscribe to the request topic on every
// connect and answer every message on it with the same payload here.
constexpr const char *kEchoTopic = "echo/reply";

enum class FaultKind { Cut, BlackHole, Throttle };

struct FaultCase {
  const char *name;
  FaultKind kind;
  int new_connections;  // TCP connections the proxy accepts per fault
  int new_sessions;     // connections that get as far as the connect handler
};
inline void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

inline std::vector<FaultCase> fault_cases() {
  return {
      {"Cut", FaultKind::Cut, 1, 1},
      // The reconnect after the keep-alive failure goes into the hole too, and
      // that connection stays dead after the hole ends: two more connections.
      {"BlackHole", FaultKind::BlackHole, 2, 1},
      {"Throttle", FaultKind::Throttle, 0, 0},
  };
}

// True when the link answers `payload` intact through the broker. It is
// published on the request topic again until the answer comes, since the
// link subscribes on connect, a little after the handler ran; answers to
// earlier tries and texts are passed over.
inline bool echo(Observer &observer, const std::string &payload,
                 std::chrono::milliseconds per_try = 1000ms, std::chrono::milliseconds total = 10000ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + total;
  while (Clock::now() < deadline) {
    observer.publish("gw/tesmorcc", payload);
    for (const auto try_end = Clock::now() + per_try; Clock::now() < try_end;) {
      auto reply = observer.next(std::chrono::duration_cast<std::chrono::milliseconds>(try_end - Clock::now()));
      if (reply && reply->payload == payload) return true;
    }
  }
  return false;
}

// Starts one fault and returns when it has ended. A throttled path still
// carries data: a message several seconds long crosses it both ways intact.
inline void inject(TcpProxy &proxy, FaultKind kind, Observer &observer) {
  switch (kind) {
    case FaultKind::Cut:
      proxy.cut();
      break;
    case FaultKind::BlackHole: {
      const int before = proxy.accepted();
      proxy.blackhole(true);
      EXPECT_TRUE(poll_until([&] { return proxy.accepted() > before; }, kRecoveryBound))
          << "the link never noticed the black hole";
      proxy.blackhole(false);
      break;
    }
    case FaultKind::Throttle: {
      proxy.throttle(1024);
      const std::string payload(3000, 't');
      EXPECT_TRUE(echo(observer, payload, 30000ms, 30000ms)) << "no intact answer over the throttled path";
      proxy.throttle(0);
      break;
    }
  }
}

// Two rounds of one fault against a connected link: after each the link
// is connected again within the bound, through exactly the connections
// the fault explains, and answers through the broker. `sessions` counts
// the successful calls of the host's connect handler.
inline void run_fault_rounds(TcpProxy &proxy, Observer &observer,
                             const FaultCase &c, const std::function<int()> &sessions) {
  ASSERT_TRUE(poll_until([&] { return sessions() == 1; }, 10s));
  ASSERT_TRUE(echo(observer, "before"));
  for (int round = 1; round <= 2; ++round) {
    const int connections = proxy.accepted(), before = sessions();
    inject(proxy, c.kind, observer);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(poll_until([&] { return sessions() == before + c.new_sessions; },
                                            kRecoveryBound))
        << c.name << " round " << round << ": " << sessions() - before << " new sessions";
    const auto back = std::chrono::steady_clock::now() - ended;
    EXPECT_EQ(proxy.accepted(), connections + c.new_connections) << c.name << " round " << round;
    ASSERT_TRUE(echo(observer, "after " + std::to_string(round)))
        << c.name << " round " << round << ": no answer after the fault";
    EXPECT_EQ(sessions(), before + c.new_sessions);
    if (c.new_sessions)
      std::printf("%s round %d: connected again %lld ms after the fault ended\n", c.name, round,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
  }
}

}  // namespace testing_support
