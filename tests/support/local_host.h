// What the tests of the two local links share: a broker on port 1883 of a
// loopback address of the test's own, and the progress lines every
// connection set-up writes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "process.h"
#include "tcp_proxy.h"

namespace local_test {

constexpr const char *kGateway = "GW0001";
constexpr const char *kWillPayload = R"({"cmd":"15","gwID":"GW0001"})";

inline std::unique_ptr<testing_support::Broker> local_broker(const std::string &address) {
  testing_support::BrokerOptions options;
  options.address = address;
  options.port = 1883;
  return std::make_unique<testing_support::Broker>(options);
}

// mosqsub/<pid>-<host name>, as long as the host name + 14 characters and
// never more than 23.
inline std::string expected_client_id(pid_t pid) {
  char name[256] = "";
  gethostname(name, sizeof name);
  name[255] = '\0';
  const std::string host = name;
  std::string id = "mosqsub/" + std::to_string(pid) + "-" + host;
  id.resize(std::min<std::size_t>({id.size(), host.size() + 14, 23}));
  return id;
}

// How the broker's log reports the client: keep-alive 10, clean session.
inline std::string connection_log(pid_t pid) { return " as " + expected_client_id(pid) + " (p2, c1, k10)"; }

// Standard output of one set-up with the gateway kGateway.
inline std::string progress_lines(const std::string &will_topic, pid_t pid) {
  return "res_topic:" + will_topic + "\nwill_payload:" + kWillPayload + ",will_payloadlen:" +
         std::to_string(std::string(kWillPayload).size()) + "\nid:" + expected_client_id(pid) + "\n";
}

constexpr const char *kTopicLine = "topic = gw/tesmorcc!!!!!!!!!!!\n";

// The will of a killed local host: the gateway's payload at QoS 0, not
// retained, on `topic`.
inline void expect_will(testing_support::Observer &observer, const std::string &topic) {
  auto will = observer.next(std::chrono::seconds(15));
  ASSERT_TRUE(will) << "no will on " << topic;
  EXPECT_EQ(will->topic, topic);
  EXPECT_EQ(will->payload, kWillPayload);
  EXPECT_EQ(will->qos, 0);
  EXPECT_FALSE(will->retain);
}

inline std::size_t count(const std::string &text, const std::string &needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Starts that both local links refuse before they initialise anything.
struct StartRefusal {
  const char *name;
  bool log_handler;
  const char *gwid;
  const char *host;
  std::string out;
  std::string err;
};
inline void PrintTo(const StartRefusal &r, std::ostream *os) { *os << r.name; }

inline std::vector<StartRefusal> start_refusals(const std::string &function) {
  static const std::string host100(100, 'h');
  return {
      {"NoLogHandler", false, kGateway, "127.0.0.1", "please call the register_collback function first.\n", ""},
      {"NullGatewayId", true, nullptr, "127.0.0.1", "", function + ": refused: the gateway id is missing (null).\n"},
      {"GatewayIdOf24", true, "ABCDEFGHIJKLMNOPQRSTUVWX", "127.0.0.1", "",
       function + ": refused: the gateway id is longer than 23 characters.\n"},
      {"NullBrokerHost", true, kGateway, nullptr, "", function + ": refused: the broker host is missing (null).\n"},
      {"BrokerHostOf100", true, kGateway, host100.c_str(), "",
       function + ": refused: the broker host is longer than 99 characters.\n"},
  };
}

// For the results of operations that race with set-up and teardown.
inline bool one_of(int rc, std::initializer_list<int> allowed) {
  return std::find(allowed.begin(), allowed.end(), rc) != allowed.end();
}

inline bool signals_ignored() {
  struct sigaction chld {}, pipe {};
  sigaction(SIGCHLD, nullptr, &chld);
  sigaction(SIGPIPE, nullptr, &pipe);
  return chld.sa_handler == SIG_IGN && pipe.sa_handler == SIG_IGN;
}

// Every start ignores SIGCHLD for the whole process; the fixtures need it
// back to reap the servers they start.
struct RestoreSigchld {
  ~RestoreSigchld() { std::signal(SIGCHLD, SIG_DFL); }
};

// Network faults between a local link and its broker. The links connect to
// port 1883 of the broker host, so the proxy takes that port on a loopback
// address of its own and forwards to a broker elsewhere.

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
inline bool echo(testing_support::Observer &observer, const std::string &payload,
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
inline void inject(testing_support::TcpProxy &proxy, FaultKind kind, testing_support::Observer &observer) {
  switch (kind) {
    case FaultKind::Cut:
      proxy.cut();
      break;
    case FaultKind::BlackHole: {
      const int before = proxy.accepted();
      proxy.blackhole(true);
      EXPECT_TRUE(testing_support::poll_until([&] { return proxy.accepted() > before; }, kRecoveryBound))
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
inline void run_fault_rounds(testing_support::TcpProxy &proxy, testing_support::Observer &observer,
                             const FaultCase &c, const std::function<int()> &sessions) {
  ASSERT_TRUE(testing_support::poll_until([&] { return sessions() == 1; }, 10s));
  ASSERT_TRUE(echo(observer, "before"));
  for (int round = 1; round <= 2; ++round) {
    const int connections = proxy.accepted(), before = sessions();
    inject(proxy, c.kind, observer);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing_support::poll_until([&] { return sessions() == before + c.new_sessions; },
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

}  // namespace local_test
