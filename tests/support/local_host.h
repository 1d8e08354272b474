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

namespace local_test {

constexpr const char *kGateway = "GW0001";
constexpr const char *kWillPayload = R"({"cmd":"15","gwID":"GW0001"})";

using testing_support::local_broker;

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

using testing_support::count_of;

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

}  // namespace local_test
