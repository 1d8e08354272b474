// The host of the local link's connection tests: its handlers, what they
// saw, and the fixture that registers them and takes a loopback address.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "local_host.h"
#include "locallink.h"
#include "process.h"
#include "seen_record.h"

namespace {

using namespace local_test;
using namespace std::chrono_literals;
using testing_support::Capture;
using testing_support::Child;
using testing_support::Observer;
using testing_support::poll_until;
using testing_support::run_child;

// What the host's handlers saw, and what they did.
struct HostState : testing_support::SeenRecord {
  std::atomic<int> connects{0};
  std::atomic<bool> subscribed{false};
  std::atomic<bool> stopped{false};
  bool same_userdata = false;
  int subscribe_rc = -1, unsubscribe_rc = -1, disconnect_rc = -1;
  std::chrono::steady_clock::time_point stop_time;
} host;

void on_connect(mosquitto *, void *user, int rc) {
  if (rc != 0) return;
  auto *u = static_cast<userdata *>(user);
  host.same_userdata = u == &ud_local;
  host.capture(*u);
  host.subscribe_rc = subscribe_local(u->topics[0], 1);
  ++host.connects;
}
void on_subscribe(mosquitto *, void *, int, int, const int *) { host.subscribed = true; }
// "stop" on the request topic ends the run from inside the handler.
void on_message(mosquitto *, void *, const mosquitto_message *m) {
  if (host.stopped || std::string(static_cast<const char *>(m->payload), m->payloadlen) != "stop") return;
  host.unsubscribe_rc = unsubscribe_local(m->topic);
  host.stop_time = std::chrono::steady_clock::now();
  host.disconnect_rc = disconnect_local();
  host.stopped = true;
}
void on_log(mosquitto *, void *, int, const char *) {}
void on_disconnect(mosquitto *, void *, int) {}
void on_publish(mosquitto *, void *, int) {}

void register_host() {
  register_collback_local(on_connect, on_message, on_subscribe, on_log, on_disconnect, on_publish);
}

class LocalConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    host.~HostState();
    new (&host) HostState();
    register_host();
    address = testing_support::free_loopback_address(1883);
  }
  std::string address;
  testing_support::RestoreSigchld restore;
};

}  // namespace
