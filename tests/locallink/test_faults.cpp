// start_client_local through a faulty network path: a proxy on port 1883 of
// the link's broker host forwards to a real broker and black-holes the way
// or goes away, and a broker that hangs up during CONNECT. The faults that
// one run recovers from, for both local links, are in links/.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "faults.h"
#include "local_host.h"
#include "locallink.h"
#include "process.h"
#include "tcp_proxy.h"

namespace {

using namespace local_test;
using namespace std::chrono_literals;
using testing_support::Capture;
using testing_support::kEchoTopic;
using testing_support::poll_until;
using testing_support::TcpProxy;

std::atomic<int> sessions{0};  // connect handler calls with success
std::atomic<int> lost{0};      // disconnect handler calls for a lost connection
std::atomic<int> orderly{0};   // ... and for the host's own disconnect
// When non-zero, the disconnect handler ends the run at that many losses.
std::atomic<int> give_up_after{0};

void on_connect(mosquitto *, void *user, int rc) {
  if (rc != 0) return;
  ++sessions;
  subscribe_local(static_cast<userdata *>(user)->topics[0], 0);
}
void on_disconnect(mosquitto *, void *, int rc) {
  if (rc == 0) {
    ++orderly;
    return;
  }
  if (++lost == give_up_after) disconnect_local();
}
void on_message(mosquitto *, void *, const mosquitto_message *m) {
  const std::string payload(static_cast<const char *>(m->payload), m->payloadlen);
  data_publish_local(payload.c_str(), kEchoTopic);
}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

// start_client_local on a host thread. If a test ends while the run still
// goes on, the host disconnects until it returns.
class LocalRun {
 public:
  explicit LocalRun(const std::string &host)
      : thread_([this, host] {
          std::string digest;
          result_ = start_client_local(0, kGateway, host.c_str(), 0, 0, digest);
          done_ = true;
        }) {}
  ~LocalRun() {
    while (!done_) {
      disconnect_local();
      std::this_thread::sleep_for(50ms);
    }
    thread_.join();
  }
  // The run's result, or nothing when it has not returned within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (!poll_until([&] { return done_.load(); }, timeout)) return std::nullopt;
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  int result_ = -2;
  std::thread thread_;
};

class LocalFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions = lost = orderly = give_up_after = 0;
    register_collback_local(on_connect, on_message, on_subscribe, on_log, on_disconnect, nullptr);
    address = testing_support::free_loopback_address(1883);
  }
  // Everything a run holds is released when it returns.
  static void expect_released() {
    EXPECT_EQ(__atomic_load_n(&mosq_local, __ATOMIC_SEQ_CST), nullptr);
    EXPECT_EQ(ud_local.topics, nullptr);
    EXPECT_EQ(data_publish_local("late", kEchoTopic), -1);
  }
  std::string address;
  testing_support::RestoreSigchld restore;
};

// The host's disconnect ends the run also when nothing gets through: the
// DISCONNECT goes into the hole and the link closes its side.
TEST_F(LocalFaults, HostDisconnectInsideABlackHoleEndsTheRun) {
  testing_support::Broker broker({});
  TcpProxy proxy(address, 1883, "127.0.0.1", broker.port());
  LocalRun run(address);
  ASSERT_TRUE(poll_until([] { return sessions == 1; }, 10s));
  proxy.blackhole(true);
  EXPECT_EQ(disconnect_local(), MOSQ_ERR_SUCCESS);
  EXPECT_EQ(run.wait(10s), std::optional<int>(0));
  EXPECT_EQ(lost, 0);
  expect_released();
}

// With the broker gone the loop retries about once a second; a disconnect
// between the tries ends it without an error.
TEST_F(LocalFaults, HostDisconnectWhileTheBrokerIsAwayEndsTheRun) {
  testing_support::Broker broker({});
  auto proxy = std::make_unique<TcpProxy>(address, 1883, "127.0.0.1", broker.port());
  std::string err;
  {
    Capture capture;
    LocalRun run(address);
    ASSERT_TRUE(poll_until([] { return sessions == 1; }, 10s));
    proxy.reset();  // nothing listens on the broker host any more
    ASSERT_TRUE(poll_until([] { return lost == 1; }, 10s));
    std::this_thread::sleep_for(1500ms);  // let a reconnect fail meanwhile
    const int rc = disconnect_local();
    EXPECT_TRUE(rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_SUCCESS) << rc;
    EXPECT_EQ(run.wait(10s), std::optional<int>(0));
    err = capture.err();
  }
  EXPECT_EQ(err, kTopicLine);
  EXPECT_EQ(sessions, 1);
  expect_released();
}

// A broker that hangs up on every CONNECT: no session, every loss reaches
// the disconnect handler while the loop retries, and the host's disconnect
// from that handler ends the run with 0 and no error line.
TEST_F(LocalFaults, BrokerThatClosesDuringConnect) {
  testing_support::HangUpServer server(address, 1883);
  give_up_after = 3;
  std::string err;
  std::optional<int> result;
  {
    Capture capture;
    LocalRun run(address);
    result = run.wait(20s);
    err = capture.err();
  }
  EXPECT_EQ(result, std::optional<int>(0));
  EXPECT_EQ(err, kTopicLine);
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(lost, 3);
  EXPECT_EQ(orderly, 0);
  EXPECT_EQ(server.connects_dropped(), 3);
  EXPECT_EQ(server.others_dropped(), 0);
  expect_released();
}

}  // namespace
