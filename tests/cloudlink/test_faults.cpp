// The cloud connection through a faulty network path: a proxy between the
// library and the broker cuts, black-holes and throttles the connection; a
// server that hangs up during the connection set-up.
//
// Over TLS, libmosquitto's loop gives up on a lost connection instead of
// reconnecting by itself (the failed read leaves EPROTO), so start_client
// returns after a cut, with everything released, and the host starts the
// next connection, as one call is one connection.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <string>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "cloudlink.h"
#include "process.h"
#include "resources.h"
#include "tcp_proxy.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LINKS_LEAK_CHECK 1
#endif

namespace {

using namespace cloud_test;
using namespace std::chrono_literals;
using testing_support::poll_until;

std::atomic<int> connects{0}, disconnects{0}, last_disconnect_reason{-1};

void on_connect(mosquitto *, void *, int rc) {
  if (rc == 0) ++connects;
}
void on_disconnect(mosquitto *, void *, int rc) {
  last_disconnect_reason = rc;
  ++disconnects;
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

TEST(CloudFaults, RecoversFromACutAndCarriesDataOverAThrottledLink) {
  auto broker = cloud_broker();
  testing_support::RestoreSigchld restore;
  testing_support::TcpProxy proxy("127.0.0.1", 0, "127.0.0.1", broker->port());
  testing_support::Observer observer("127.0.0.1", broker->observer_port(), "kt/dev/gw/GW0001/data");
  register_collback(on_connect, on_message, on_subscribe, on_log, on_disconnect, nullptr);
  std::string doc = document("127.0.0.1", proxy.port()), will = "gone";
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::vector<int> results;
  std::thread runner([&] {
    while (!stop) {
      results.push_back(start_client(doc, will, kGateway));
      EXPECT_EQ(mosq, nullptr);
      EXPECT_EQ(ud.topics, nullptr);
      ++runs;
    }
  });
  ASSERT_TRUE(poll_until([] { return connects == 1; }, 10s));

  for (int fault = 1; fault <= 3; ++fault) {
    proxy.cut();
    EXPECT_TRUE(poll_until([&] { return disconnects == fault && connects == fault + 1; }, 15s))
        << "after cut " << fault << ": " << disconnects << " disconnects, " << connects << " connects";
  }

  proxy.throttle(4096);
  const std::string payload(10 * 1024, 'p');
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(data_publish(payload.c_str(), nullptr), MOSQ_ERR_SUCCESS);
  auto message = observer.next(20s);
  ASSERT_TRUE(message);
  // At 4 KiB/s the 10 KiB message needs more than two seconds.
  EXPECT_GT(std::chrono::steady_clock::now() - sent, 2s) << proxy.accepted() << " accepted";
  EXPECT_EQ(message->payload, payload);
  proxy.throttle(0);

  stop = true;
  EXPECT_EQ(disconnect_server(), MOSQ_ERR_SUCCESS);
  runner.join();
  EXPECT_EQ(results, std::vector<int>(4, 0));
  EXPECT_EQ(mosq, nullptr);
}

// A path that silently drops everything. The broker gives up first: after
// one and a half keep-alive periods without a packet it closes, and the
// proxy passes that close on (it drops data, not the end of a connection).
// The client sees the connection lost at about 95 s, before its own
// unanswered ping would time out at two periods, and the run ends like
// after a cut.
TEST(CloudFaults, BlackHoleEndsTheRunAndTheNextStartConnects) {
  constexpr auto kKeepAlive = 60s;
  auto broker = cloud_broker();
  testing_support::RestoreSigchld restore;
  connects = disconnects = 0;
  last_disconnect_reason = -1;
  testing_support::TcpProxy proxy("127.0.0.1", 0, "127.0.0.1", broker->port());
  testing_support::Observer observer("127.0.0.1", broker->observer_port(), "kt/dev/gw/GW0001/data");
  register_collback(on_connect, on_message, on_subscribe, on_log, on_disconnect, nullptr);
  std::string doc = document("127.0.0.1", proxy.port()), will = "gone";

  std::atomic<int> result{-2};
  // Ends a run that is still going: without the hole the orderly
  // disconnect gets through, so the thread can be joined.
  auto end_run = [&](std::thread &runner) {
    proxy.blackhole(false);
    while (result == -2) {
      disconnect_server();
      proxy.cut();
      std::this_thread::sleep_for(50ms);
    }
    runner.join();
  };

  // Standard output is captured too, so the checks wait until it is back.
  std::string err;
  bool connected = false, ended = false, released = false, descriptors_back = false;
  int descriptors_before = 0, descriptors_after = 0;
  std::chrono::steady_clock::duration noticed{};
  {
    testing_support::Capture capture;
    descriptors_before = testing_support::open_descriptors();
    std::thread runner([&] { result = start_client(doc, will, kGateway); });
    connected = poll_until([] { return connects == 1; }, 10s);
    if (connected) {
      proxy.blackhole(true);
      const auto hole = std::chrono::steady_clock::now();
      ended = poll_until([&] { return result != -2; }, 2 * kKeepAlive + 15s);
      noticed = std::chrono::steady_clock::now() - hole;
    }
    end_run(runner);
    released = mosq == nullptr && ud.topics == nullptr;
    // The proxy closes its two sockets once it reads the client's close.
    descriptors_back =
        poll_until([&] { return testing_support::open_descriptors() == descriptors_before; }, 10s);
    descriptors_after = testing_support::open_descriptors();
    err = capture.err();
  }
  ASSERT_TRUE(connected) << "no connection through the proxy";
  ASSERT_TRUE(ended) << "the run did not end within " << (2 * kKeepAlive + 15s).count() << " s of the hole";
  std::printf("black hole noticed after %.1f s; start_client returned %d; disconnect reason %d; stderr:\n%s",
              std::chrono::duration<double>(noticed).count(), result.load(), last_disconnect_reason.load(),
              err.c_str());
  EXPECT_TRUE(released);
  EXPECT_TRUE(descriptors_back) << descriptors_after << " descriptors open, " << descriptors_before
                                << " before the run";
#ifdef LINKS_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer's report is on standard error";
#endif
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err, std::string("topic = kt/dev/gw/") + kDeviceKey + "/req!!!!!!!!!!!\nError: " +
                     mosquitto_strerror(MOSQ_ERR_CONN_LOST) + "\n");
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(last_disconnect_reason, MOSQ_ERR_CONN_LOST);
  // Nothing may end the connection while the keep-alive still covers it.
  EXPECT_GE(noticed, kKeepAlive);

  // The connection the hole starved stays dead; the host's next start
  // makes a new one.
  proxy.blackhole(false);
  result = -2;
  std::thread runner([&] { result = start_client(doc, will, kGateway); });
  EXPECT_TRUE(poll_until([] { return connects == 2; }, 15s)) << proxy.accepted() << " accepted";
  if (connects == 2) {
    EXPECT_EQ(data_publish("after the hole", nullptr), MOSQ_ERR_SUCCESS);
    auto message = observer.next(10s);
    EXPECT_TRUE(message);
    if (message) {
      EXPECT_EQ(message->payload, "after the hole");
    }
  }
  end_run(runner);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(mosq, nullptr);
  EXPECT_EQ(ud.topics, nullptr);
}

// Over TLS the server hangs up on the ClientHello, before any MQTT packet.
// Whether the connect call still sees the handshake fail or the loop does
// is a race with the hang-up: either way the run ends with 0 after the
// line of the one that failed, with no session and everything released.
TEST(CloudFaults, ServerThatClosesDuringConnect) {
  testing_support::HangUpServer server("127.0.0.1", 0);
  testing_support::RestoreSigchld restore;
  connects = disconnects = 0;
  register_collback(on_connect, on_message, on_subscribe, on_log, on_disconnect, nullptr);
  std::string doc = document("127.0.0.1", server.port()), will = "gone";
  std::atomic<int> result{-2};
  std::string err;
  {
    testing_support::Capture capture;
    std::thread runner([&] { result = start_client(doc, will, kGateway); });
    EXPECT_TRUE(poll_until([&] { return result != -2; }, 20s)) << "the run hangs";
    while (result == -2) {
      disconnect_server();
      std::this_thread::sleep_for(50ms);
    }
    runner.join();
    err = capture.err();
  }
  EXPECT_EQ(result, 0);
  const std::string topic_line = std::string("topic = kt/dev/gw/") + kDeviceKey + "/req!!!!!!!!!!!\n";
  const std::string in_loop = topic_line + "Error: " + mosquitto_strerror(MOSQ_ERR_TLS) + "\n";
  const std::string in_connect = topic_line + "Unable to connect (" + std::to_string(MOSQ_ERR_TLS) + ").\n";
  EXPECT_TRUE(err == in_loop || err == in_connect) << err;
  EXPECT_EQ(server.others_dropped(), 1);
  EXPECT_EQ(server.connects_dropped(), 0);
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(disconnects, 0);
  EXPECT_EQ(mosq, nullptr);
  EXPECT_EQ(ud.topics, nullptr);
}

}  // namespace
