// What the failover tests of gateway-host share: the server-info endpoint
// (lighttpd with Digest) with the environment that gives gateway-host its
// HTTP credential and pre-shared key, stunnel terminators with that key,
// and the local broker.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "cloud_fixture.h"
#include "broker.h"
#include "http_server.h"
#include "lighttpd.h"
#include "settings_env.h"
#include "stunnel.h"
#include "tcp_proxy.h"

namespace host_test {

inline std::string random_text(std::size_t length) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[device() % (sizeof alphabet - 1)];
  return text;
}

class ServerInfo {
 public:
  ServerInfo()
      : psk_key_(random_text(24)),
        http_password_(random_text(16)),
        endpoint_("fleet", http_password_),
        env_psk_(cloudlink::kPsk, testing_support::psk_hex(psk_key_)),
        env_identity_(cloudlink::kPskIdentity, std::string(kIdentity)),
        env_http_(cloudlink::kHttpCredential, "fleet:" + http_password_) {}

  std::string url() const { return endpoint_.url(); }
  // The next documents name the broker on `port` of `host`.
  void point_at(int port, const std::string &host = "127.0.0.1") {
    endpoint_.set_answer(cloud_test::document(host, port));
  }
  // The keys of a broker that takes gateway-host's TLS-PSK itself.
  testing_support::Secrets broker_keys() const { return {{kIdentity, testing_support::psk_hex(psk_key_)}}; }
  // A TLS-PSK terminator that knows gateway-host's key, in front of `port`
  // of 127.0.0.1, listening on `address`.
  std::unique_ptr<testing_support::Stunnel> terminator(int port, const std::string &address = "127.0.0.1") const {
    return std::make_unique<testing_support::Stunnel>(std::map<std::string, std::string>{{kIdentity, psk_key_}},
                                              "127.0.0.1", port, address);
  }

 private:
  static constexpr const char *kIdentity = "gw-test";
  std::string psk_key_;
  std::string http_password_;
  testing_support::Lighttpd endpoint_;
  testing_support::ScopedSetting env_psk_, env_identity_, env_http_;
};

// Two nodes behind their terminators, and the server-info endpoint that
// names one of them. The "cluster" is one mosquitto reached through two
// node front ends (TCP relays), each behind a stunnel TLS-PSK terminator of
// its own, as the nodes of a clustered broker share their routing: killing
// a front end leaves its terminator up and loses no message that the
// broker has acknowledged.
class Cloud {
 public:
  Cloud() : broker_(broker_options()) {
    for (int i = 0; i < 2; ++i) {
      node_[i] = std::make_unique<testing_support::TcpProxy>("127.0.0.1", 0, "127.0.0.1", broker_.port());
      terminator_[i] = info_.terminator(node_[i]->port());
    }
    point_at(0);
  }

  std::string url() const { return info_.url(); }
  testing_support::Broker &broker() { return broker_; }
  int terminator_port(int i) const { return terminator_[i]->port(); }
  pid_t terminator_pid(int i) const { return terminator_[i]->pid(); }
  void point_at(int i) { info_.point_at(terminator_[i]->port()); }
  // A document that names a port where nothing listens.
  void point_nowhere() { info_.point_at(testing_support::free_port()); }
  // The node dies; its terminator stays up and still accepts.
  void kill_node(int i) {
    node_[i]->cut();
    node_[i].reset();
  }

 private:
  static testing_support::BrokerOptions broker_options() {
    testing_support::BrokerOptions options;
    options.users = {{cloud_test::kUser, cloud_test::kPassword}};
    return options;
  }
  testing_support::Broker broker_;
  ServerInfo info_;
  std::unique_ptr<testing_support::TcpProxy> node_[2];
  std::unique_ptr<testing_support::Stunnel> terminator_[2];
};

// A device publishes `count` numbered readings with QoS 1 on the local
// request topic, one every 20 ms, and `fault` strikes after reading `at`;
// then `watch` is read until every reading has arrived or it stays quiet
// for 60 s: a cluster that has lost a node may take that long to take new
// sessions on a loaded machine. Returns the distinct readings and counts
// what came twice.
struct Stream {
  std::set<std::string> seen;
  std::size_t received = 0;
  std::size_t duplicates() const { return received - seen.size(); }
};

inline Stream stream_through(testing_support::Observer &device, testing_support::Observer &watch, int count, int at,
                             const std::function<void()> &fault) {
  using namespace std::chrono_literals;
  for (int i = 1; i <= count; ++i) {
    device.publish("gw/tesmorcc", "reading " + std::to_string(i), 1);
    if (i == at) fault();
    std::this_thread::sleep_for(20ms);
  }
  Stream stream;
  while (stream.seen.size() < static_cast<std::size_t>(count)) {
    auto message = watch.next(60000ms);
    if (!message) break;
    ++stream.received;
    stream.seen.insert(message->payload);
  }
  return stream;
}

// Every one of the `count` readings arrived (duplicates allowed, as QoS 1
// allows); how many came twice goes to the output and the test's record.
inline void expect_every_reading(const Stream &stream, int count, const std::string &host_log) {
  EXPECT_EQ(stream.seen.size(), static_cast<std::size_t>(count)) << host_log;
  for (int i = 1; i <= count; ++i) EXPECT_EQ(stream.seen.count("reading " + std::to_string(i)), 1u) << i;
  std::cout << "messages " << count << ", received " << stream.received << " (" << stream.duplicates()
            << " duplicates)\n";
  ::testing::Test::RecordProperty("duplicates", static_cast<int>(stream.duplicates()));
}

using testing_support::local_broker;

}  // namespace host_test
