// A broker host that takes the TCP connection and never answers the TLS
// handshake: how long the host's thread stays in start_client. libmosquitto
// waits for the handshake inside its loop, where only the keep-alive check
// ends it; a disconnect finds no session to end.
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "cloudlink.h"
#include "loopback.h"
#include "process.h"

namespace {

using namespace cloud_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> connects{0};
void on_connect(mosquitto *, void *, int rc) {
  if (rc == 0) ++connects;
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

TEST(CloudFaults, PeerSilentInTheTlsHandshakeHoldsTheStartForAKeepalive) {
  constexpr auto kKeepalive = 60s;
  // The kernel completes the TCP handshake for the backlog; nothing ever
  // reads or answers.
  int port = 0;
  const int listener = testing_support::listen_tcp("127.0.0.1", port);
  testing_support::RestoreSigchld restore;
  register_collback(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
  std::string doc = document("127.0.0.1", port), will = "gone";
  std::atomic<int> result{-2};
  std::string err;
  Clock::duration held{};
  int disconnect_rc = -1;
  {
    testing_support::Capture capture;
    const auto start = Clock::now();
    std::thread runner([&] { result = start_client(doc, will, kGateway); });
    // The host gives up on the connection after a second.
    std::this_thread::sleep_for(1s);
    disconnect_rc = disconnect_server();
    testing_support::poll_until([&] { return result != -2; }, kKeepalive + 30s);
    held = Clock::now() - start;
    while (result == -2) {
      disconnect_server();
      std::this_thread::sleep_for(50ms);
    }
    runner.join();
    err = capture.err();
  }
  close(listener);
  std::printf("start_client returned %d after %.1f s (disconnect_server after 1 s: %d); stderr:\n%s", result.load(),
              std::chrono::duration<double>(held).count(), disconnect_rc, err.c_str());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(connects, 0);
  // The disconnect does not end the wait; the keep-alive does.
  EXPECT_GE(held, kKeepalive - 2s);
  EXPECT_LT(held, kKeepalive + 30s);
  EXPECT_EQ(mosq, nullptr);
}

}  // namespace
