// The host of the connection tests: its handlers, what they saw, and the
// fixture that registers them against a fresh cloud broker.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "cloudlink.h"
#include "process.h"
#include "seen_record.h"
#include "settings_env.h"

namespace {

using namespace cloud_test;
using namespace std::chrono_literals;
using testing_support::Capture;
using testing_support::Child;
using testing_support::Observer;
using testing_support::run_child;

// What the host's handlers saw, and what they do next.
struct HostState : testing_support::SeenRecord {
  std::atomic<int> connects{0};
  std::atomic<int> connect_rc{-1};
  std::atomic<int> messages{0};
  std::atomic<bool> disconnected{false};
  int subscribe_rc = -1;
  std::string message_topic, message_payload;
  bool same_userdata = false;
} host;

void on_connect(mosquitto *, void *user, int rc) {
  host.connect_rc = rc;
  if (rc != 0) {  // a refused CONNACK: the loop would retry forever
    disconnect_server();
    return;
  }
  auto *u = static_cast<userdata *>(user);
  host.same_userdata = u == &ud;
  host.capture(*u);
  host.subscribe_rc = subscribe(u->topics[0], 1);
  ++host.connects;
}
void on_message(mosquitto *, void *, const mosquitto_message *m) {
  if (host.messages > 0) return;  // the test reads the first one while more arrive
  host.message_topic = m->topic;
  host.message_payload.assign(static_cast<const char *>(m->payload), m->payloadlen);
  ++host.messages;
}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}
void on_disconnect(mosquitto *, void *, int) { host.disconnected = true; }
void on_publish(mosquitto *, void *, int) {}

void register_host() { register_collback(on_connect, on_message, on_subscribe, on_log, on_disconnect, on_publish); }

class CloudConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    host.~HostState();
    new (&host) HostState();
    register_host();
    broker = cloud_broker();
  }
  testing_support::CleanSettings clean_settings;
  std::unique_ptr<testing_support::Broker> broker;
  testing_support::RestoreSigchld restore;
};

}  // namespace
