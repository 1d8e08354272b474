// The links as the scripted MQTT peer's tests drive them: one row per
// link, the host's handlers, a start on a thread of its own, and the
// fixture with its peer.
#pragma once

#include <mosquitto.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_host.h"
#include "cloud_fixture.h"
#include "cloudlink.h"
#include "local_host.h"
#include "mqtt_peer.h"
#include "process.h"
#include "uart_host.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support::mqtt;
using testing_support::poll_until;
using Clock = std::chrono::steady_clock;

// What the host's handlers saw.
struct Events {
  std::atomic<int> connects{0};
  std::atomic<int> last_rc{-1};
  std::mutex mutex;
  std::set<int> completed;  // message ids the publish handler reported

  bool completed_has(int mid) {
    std::lock_guard<std::mutex> lock(mutex);
    return completed.count(mid) > 0;
  }
};
Events events;

// One link as the tests drive it.
class Link {
 public:
  virtual ~Link() = default;
  virtual testing_support::mqtt::PeerOptions peer_options() = 0;
  virtual void register_handlers() = 0;
  // The start function, blocking; the peer tells where to connect.
  virtual int start(const Peer &peer) = 0;
  virtual int publish(const char *payload, const char *topic) = 0;
  virtual int subscribe(const char *topic, int qos) = 0;
  virtual int disconnect() = 0;
  virtual int32_t *topic_qos(void *record) = 0;
  // The CONNECT the link must send.
  virtual Connect expected_connect() = 0;
  // What the call returns once it ends after a host's disconnect.
  virtual int ended_result() const { return 0; }
  // The UART link's call ends at its next cycle once this is called, while
  // a client of the current cycle is visible (the disconnect that follows
  // orders it before the next cycle's read).
  virtual void end_after_this_cycle() {}
  std::string data_topic, request_topic;
};

Link *current_link = nullptr;

void on_connect(mosquitto *, void *, int rc) {
  events.last_rc = rc;
  if (rc == 0) ++events.connects;
}
// "qos N" from the peer: the handler sets the record's QoS to N and
// publishes "qos N set" on the data topic.
void on_message(mosquitto *, void *record, const mosquitto_message *m) {
  const std::string payload(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen));
  if (payload.rfind("qos ", 0) != 0) return;
  __atomic_store_n(current_link->topic_qos(record), payload[4] - '0', __ATOMIC_RELAXED);
  current_link->publish((payload + " set").c_str(), current_link->data_topic.c_str());
}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}
void on_disconnect(mosquitto *, void *, int) {}
void on_publish(mosquitto *, void *, int mid) {
  std::lock_guard<std::mutex> lock(events.mutex);
  events.completed.insert(mid);
}

class CloudLink : public Link {
 public:
  CloudLink()
      : psk_("CLOUDLINK_PSK", std::string(cloud_test::kPsk)),
        identity_("CLOUDLINK_PSK_IDENTITY", std::string(cloud_test::kPskIdentity)) {
    data_topic = "kt/dev/gw/GW0001/data";
    request_topic = "kt/dev/gw/DK42/req";
  }
  testing_support::mqtt::PeerOptions peer_options() override {
    testing_support::mqtt::PeerOptions options;
    options.psk = Psk{cloud_test::kPskIdentity, cloud_test::kPsk};
    return options;
  }
  void register_handlers() override {
    register_collback(on_connect, on_message, on_subscribe, on_log, on_disconnect, on_publish);
  }
  int start(const Peer &peer) override {
    std::string doc = cloud_test::document(peer.address(), peer.port());
    std::string will = kWill;
    return start_client(doc, will, gateway.c_str());
  }
  int publish(const char *payload, const char *topic) override { return data_publish(payload, topic); }
  int subscribe(const char *topic, int qos) override { return ::subscribe(topic, qos); }
  int disconnect() override { return disconnect_server(); }
  int32_t *topic_qos(void *record) override { return &static_cast<userdata *>(record)->topic_qos; }
  Connect expected_connect() override {
    Connect c;
    c.keep_alive = 60;
    c.client_id = "mosqsub/GW0001";
    c.will = Will{"kt/dev/gw/GW0001/will", kWill, 1, false};
    c.username = cloud_test::kUser;
    c.password = cloud_test::kPassword;
    return c;
  }
  static constexpr const char *kWill = R"({"gw":"lost"})";
  std::string gateway = cloud_test::kGateway;

 private:
  testing_support::ScopedEnv psk_, identity_;
};

// What the two local links share: a peer on port 1883 of a loopback
// address of the test's own, the operations of the loaded library `Api`
// and its record `Record`, and the CONNECT with the will on `will_topic`.
template <class Api, class Record>
class LocalSide : public Link {
 public:
  LocalSide(adapter::Kind kind, const char *library, const char *will_topic, const char *data)
      : link_(uart_test::bound_link(kind, uart_test::open_library(library))), will_topic_(will_topic) {
    data_topic = data;
    request_topic = "gw/tesmorcc";
  }
  testing_support::mqtt::PeerOptions peer_options() override {
    testing_support::mqtt::PeerOptions options;
    options.address = testing_support::free_loopback_address(1883);
    options.port = 1883;
    return options;
  }
  int publish(const char *payload, const char *topic) override { return link_.publish(payload, topic); }
  int subscribe(const char *topic, int qos) override { return link_.subscribe(topic, qos); }
  int disconnect() override { return link_.disconnect(); }
  int32_t *topic_qos(void *record) override { return &static_cast<Record *>(record)->topic_qos; }
  Connect expected_connect() override {
    Connect c;
    c.keep_alive = 10;
    c.client_id = local_test::expected_client_id(getpid());
    c.will = Will{will_topic_, local_test::kWillPayload, 0, false};
    return c;
  }

 protected:
  Api link_;

 private:
  std::string will_topic_;
};

class LocalLink : public LocalSide<broker_test::LocalLink, userdata> {
 public:
  LocalLink() : LocalSide(adapter::Kind::local, broker_test::kLocallinkPath, "gw/will", "local/data") {}
  void register_handlers() override {
    link_.register_handlers({on_connect, on_message, on_subscribe, on_log, on_disconnect, on_publish});
  }
  int start(const Peer &peer) override {
    const std::string host = peer.address();
    adapter::StartArgs args;
    args.gwid = local_test::kGateway;
    args.host = host.c_str();
    return link_.start(args);
  }
};

class UartLink : public LocalSide<uart_test::UartLink, userdata_short> {
 public:
  UartLink() : LocalSide(adapter::Kind::uart, uart_test::kUartlinkPath, "up/uart/will", "up/uart/data") {
    gateway_[6] = '\0';
  }
  void register_handlers() override {
    link_.register_handlers({on_connect, on_message, on_subscribe, on_log, nullptr, on_publish});
  }
  int start(const Peer &peer) override {
    const std::string host = peer.address();
    adapter::StartArgs args;
    args.gwid = gateway_;
    args.host = host.c_str();
    return link_.start(args);
  }
  // Too long a gateway id: the next cycle refuses it and the call returns.
  void end_after_this_cycle() override { __atomic_store_n(&gateway_[6], 'X', __ATOMIC_RELAXED); }
  int ended_result() const override { return -1; }

 private:
  char gateway_[32] = "GW0001XXXXXXXXXXXXXXXXXX";
};

// The start function on a thread of its own. Whatever the test did, the
// call has returned when this is gone: the peer stops listening, so no
// connection can hang, and the link is asked to disconnect until it ends.
class StartRun {
 public:
  StartRun(Link &link, Peer &peer) : link_(link), peer_(peer) {
    thread_ = std::thread([this] {
      result_ = link_.start(peer_);
      returned_ = true;
    });
  }
  ~StartRun() {
    if (!returned_) {
      peer_.stop();
      link_.end_after_this_cycle();
      poll_until([&] {
        link_.disconnect();
        return returned_.load();
      }, 30s, 100ms);
    }
    if (!returned_) {
      std::fprintf(stderr, "the start function did not return\n");
      std::abort();
    }
    thread_.join();
  }
  StartRun(const StartRun &) = delete;
  StartRun &operator=(const StartRun &) = delete;
  bool returned() const { return returned_; }
  // Waits for the call to return; its result, or -2 when it did not.
  int wait(std::chrono::milliseconds limit) {
    return poll_until([&] { return returned_.load(); }, limit) ? result_.load() : -2;
  }

 private:
  Link &link_;
  Peer &peer_;
  std::atomic<bool> returned_{false};
  std::atomic<int> result_{-2};
  std::thread thread_;
};

using LinkFactory = std::function<std::unique_ptr<Link>()>;
struct Row {
  const char *name;
  LinkFactory make;
};
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const std::vector<Row> kRows = {
    {"Cloud", [] { return std::unique_ptr<Link>(new CloudLink()); }},
    {"Local", [] { return std::unique_ptr<Link>(new LocalLink()); }},
    {"Uart", [] { return std::unique_ptr<Link>(new UartLink()); }},
};

class Protocol : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    events.connects = 0;
    events.last_rc = -1;
    events.completed.clear();
    link = GetParam().make();
    current_link = link.get();
    link->register_handlers();
    peer = std::make_unique<Peer>(link->peer_options());
  }
  void TearDown() override { current_link = nullptr; }

  // The CONNECT of the next connection, answered with CONNACK 0; the host's
  // connect handler has run when this returns.
  Connect connect_session() {
    const int before = events.connects;
    const Connect c = peer->expect_connect();
    peer->send(connack(0));
    EXPECT_TRUE(poll_until([&] { return events.connects == before + 1; }, 10s)) << "no connect handler";
    return c;
  }
  // A host's disconnect: the DISCONNECT, the client's close and the call's
  // return (for the UART link, at its next cycle, five seconds on).
  void end_run(StartRun &run) {
    link->end_after_this_cycle();
    EXPECT_EQ(link->disconnect(), MOSQ_ERR_SUCCESS);
    peer->expect(disconnect());
    peer->expect_closed();
    EXPECT_EQ(run.wait(15s), link->ended_result());
  }
  // The PUBLISH the link sends for `payload` at `qos`: exact bytes, with
  // the packet id libmosquitto chose (returned).
  int expect_publish(const std::string &payload, int qos, bool dup = false, int id = 0) {
    const Bytes bytes = peer->next();
    const Publish got = decode_publish(bytes);
    EXPECT_EQ(got.qos, qos) << hex(bytes);
    if (qos > 0 && id == 0) id = got.id;
    EXPECT_EQ(hex(bytes), hex(encode(Publish{link->data_topic, payload, qos, false, dup, id})));
    return got.id;
  }

  std::unique_ptr<Link> link;
  std::unique_ptr<Peer> peer;
  testing_support::RestoreSigchld restore;
};

}  // namespace
