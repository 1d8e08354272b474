// The three links against a scripted MQTT peer that checks their packets
// byte for byte: what CONNECT carries, that nothing comes before it, the
// disconnect held during the set-up, the QoS of every publish call, and the
// first packet of a reconnect. The cloud link speaks TLS-PSK to the peer,
// the local links plain TCP on port 1883 of a loopback address of the
// test's own. Each test runs in a process of its own (one CTest test each),
// so the library a row loads is the only one in its process.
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
    return start_client(doc, will, cloud_test::kGateway);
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

// The whole CONNECT, byte for byte: MQTT 3.1.1, clean session, the
// keep-alive (60 s cloud, 10 s local), the client id (mosqsub/<gateway> for
// the cloud, mosqsub/<pid>-<host> for the local links), the will's topic,
// payload, QoS (1 cloud, 0 local) and retain (off), and the cloud's user
// name and password (none for the local links).
TEST_P(Protocol, ConnectCarriesTheLinksSettings) {
  StartRun run(*link, *peer);
  const Connect c = connect_session();
  EXPECT_EQ(c, link->expected_connect());
  EXPECT_EQ(hex(peer->last_connect()), hex(encode(link->expected_connect())));
  EXPECT_EQ(events.last_rc, 0);
  // The cloud's configured key: CLOUDLINK_PSK_IDENTITY and CLOUDLINK_PSK.
  if (const auto psk = link->peer_options().psk) {
    EXPECT_EQ(peer->identity_seen(), psk->identity);
  }
  end_run(run);
  EXPECT_EQ(peer->connections(), 1);
}

// A CONNACK that refuses reaches the host's connect handler with its code.
TEST_P(Protocol, RefusingConnackReachesTheConnectHandler) {
  StartRun run(*link, *peer);
  peer->expect_connect();
  peer->send(connack(5));  // not authorised
  EXPECT_TRUE(poll_until([] { return events.last_rc == 5; }, 10s)) << events.last_rc;
  EXPECT_EQ(events.connects, 0);
}

// Publishes go out at the record's QoS, read afresh by every call: 0 as
// the start sets it, then 1 once a handler has set it. A PUBACK withheld
// leaves that message uncompleted while a later one is acknowledged.
TEST_P(Protocol, EveryPublishTakesTheQosOfTheRecord) {
  StartRun run(*link, *peer);
  connect_session();
  ASSERT_EQ(link->publish("zero", link->data_topic.c_str()), MOSQ_ERR_SUCCESS);
  expect_publish("zero", 0);

  peer->send(encode(Publish{link->request_topic, "qos 1", 0, false, false, 0}));
  const int withheld = expect_publish("qos 1 set", 1);
  ASSERT_EQ(link->publish("again", link->data_topic.c_str()), MOSQ_ERR_SUCCESS);
  const int acknowledged = expect_publish("again", 1);
  EXPECT_NE(acknowledged, withheld);
  peer->send(puback(acknowledged));
  EXPECT_TRUE(poll_until([&] { return events.completed_has(acknowledged); }, 10s));
  EXPECT_FALSE(events.completed_has(withheld)) << "completed without its PUBACK";
  peer->send(puback(withheld));
  EXPECT_TRUE(poll_until([&] { return events.completed_has(withheld); }, 10s));

  // Back to 0 the same way.
  peer->send(encode(Publish{link->request_topic, "qos 0", 0, false, false, 0}));
  expect_publish("qos 0 set", 0);
  end_run(run);
}

// The peer hangs up in the middle of a PUBACK, with a QoS 1 message
// unacknowledged. libmosquitto connects again inside the loop: the new
// connection begins with the same CONNECT (same client id and will), and
// the message comes again, marked as a duplicate, once the CONNACK is in.
TEST_P(Protocol, ReconnectBeginsWithTheSameConnect) {
  StartRun run(*link, *peer);
  connect_session();
  const Bytes first = peer->last_connect();
  peer->send(encode(Publish{link->request_topic, "qos 1", 0, false, false, 0}));
  const int id = expect_publish("qos 1 set", 1);
  peer->close_at(puback(id), 3);

  const Connect again = connect_session();
  EXPECT_EQ(hex(peer->last_connect()), hex(first));
  EXPECT_EQ(again, link->expected_connect());
  expect_publish("qos 1 set", 1, true, id);
  peer->send(puback(id));
  EXPECT_TRUE(poll_until([&] { return events.completed_has(id); }, 10s));
  end_run(run);
  EXPECT_EQ(peer->connections(), 2);
}

// Host threads that publish and subscribe without pause, counting what
// found no client or no session and what went through.
class HostCalls {
 public:
  explicit HostCalls(Link &link) {
    threads_.emplace_back([this, &link] { call([&] { return link.publish("early", link.data_topic.c_str()); }, published); });
    threads_.emplace_back([this, &link] { call([&] { return link.subscribe("early/x", 0); }, subscribed); });
  }
  ~HostCalls() { stop(); }
  void stop() {
    stop_ = true;
    for (auto &t : threads_)
      if (t.joinable()) t.join();
  }
  // Waits until a thousand more calls were refused, or one more went
  // through (which, while a connect is held, would put its packet first).
  bool more_refusals() {
    const long from = refused, through = published + subscribed;
    return poll_until([&] { return refused > from + 1000 || published + subscribed > through; }, 10s);
  }
  std::atomic<long> refused{0}, published{0}, subscribed{0};

 private:
  void call(const std::function<int()> &operation, std::atomic<long> &done) {
    while (!stop_) {
      const int rc = operation();
      if (rc == MOSQ_ERR_SUCCESS) {
        ++done;
        // At a host's pace once they reach the client: a flood without
        // pause would keep libmosquitto's loop writing.
        std::this_thread::sleep_for(1ms);
      } else {
        EXPECT_TRUE(local_test::one_of(rc, {-1, MOSQ_ERR_INVAL, MOSQ_ERR_NO_CONN})) << rc;
        ++refused;
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class ProtocolHostThreads : public Protocol {
 protected:
  // The next connection with connects held until the host threads have
  // been refused a while, then (for the cloud) with its handshake held too:
  // the first packet must be the CONNECT. Answers CONNACK 0 and waits until
  // both kinds of call have gone through.
  void connect_while_hosts_call(HostCalls &calls) {
    ASSERT_TRUE(calls.more_refusals());
    peer->release_connects();
    peer->accept_tcp();
    const long connected_at = calls.refused;
    ASSERT_TRUE(calls.more_refusals());
    peer->handshake();
    std::printf("%ld calls refused, %ld of them after the TCP connect\n", calls.refused.load(),
                calls.refused - connected_at);
    EXPECT_EQ(peer->expect_connect(), link->expected_connect());
    const int before = events.connects;
    peer->send(connack(0));
    ASSERT_TRUE(poll_until([&] { return events.connects == before + 1 && calls.published > 0 && calls.subscribed > 0; }, 10s));
  }
  // Stops the host threads and ends the run: everything after the CONNECT
  // was their publishes and subscriptions, over `sessions` connections.
  void end_run_after_host_calls(StartRun &run, HostCalls &calls, int sessions) {
    calls.stop();
    link->end_after_this_cycle();
    ASSERT_EQ(link->disconnect(), MOSQ_ERR_SUCCESS);
    int publishes = 0, subscribes = 0;
    for (Bytes p = peer->next(); type_of(p) != kDisconnect; p = peer->next()) {
      if (type_of(p) == kPublish) {
        EXPECT_EQ(hex(p), hex(encode(Publish{link->data_topic, "early", 0, false, false, 0})));
        ++publishes;
      } else if (type_of(p) == kSubscribe) {
        EXPECT_EQ(hex(p), hex(subscribe(packet_id(p), "early/x", 0)));
        ++subscribes;
      } else {
        ADD_FAILURE() << "unexpected packet " << hex(p);
      }
    }
    peer->expect_closed();
    EXPECT_EQ(run.wait(15s), link->ended_result());
    EXPECT_GE(publishes + subscribes, 1);
    EXPECT_EQ(peer->connections(), sessions);
    EXPECT_EQ(events.connects, sessions);
  }
};

// Host threads publish and subscribe without pause from before the start:
// while the connect call waits every call finds no client, and the first
// packet on the wire is the CONNECT; the calls that reach the client come
// after it.
TEST_P(ProtocolHostThreads, NothingComesBeforeTheConnect) {
  peer->hold_connects();
  HostCalls calls(*link);
  StartRun run(*link, *peer);
  connect_while_hosts_call(calls);
  end_run_after_host_calls(run, calls, 1);
}

// The same across libmosquitto's own reconnect after the peer hangs up:
// from the loss to the new CONNACK the calls find no session, and the new
// connection's first packet is the CONNECT.
TEST_P(ProtocolHostThreads, NothingComesBeforeTheConnectOfAReconnect) {
  StartRun run(*link, *peer);
  connect_session();
  HostCalls calls(*link);
  ASSERT_TRUE(poll_until([&] { return calls.published > 0 && calls.subscribed > 0; }, 10s));
  peer->hold_connects();
  peer->close();
  connect_while_hosts_call(calls);
  end_run_after_host_calls(run, calls, 2);
}

// A disconnect asked for by a host thread while the start is inside its
// connect call is held (0): the connect goes out, then the DISCONNECT, and
// the run ends without waiting for a CONNACK. The UART link connects again
// at its next cycle, with the same CONNECT.
TEST_P(ProtocolHostThreads, DisconnectDuringTheSetUpIsHeldUntilTheConnect) {
  peer->hold_connects();
  StartRun run(*link, *peer);
  int rc = MOSQ_ERR_INVAL;
  std::thread host([&] {
    const auto limit = Clock::now() + 10s;
    while ((rc = link->disconnect()) == MOSQ_ERR_INVAL && Clock::now() < limit) std::this_thread::yield();
  });
  host.join();
  // The queue is still full, so the connect call cannot have returned.
  ASSERT_EQ(rc, MOSQ_ERR_SUCCESS);
  EXPECT_FALSE(run.returned());
  peer->release_connects();
  EXPECT_EQ(peer->expect_connect(), link->expected_connect());
  peer->expect(disconnect());
  peer->expect_closed();
  if (link->ended_result() == -1) {
    const auto ended = Clock::now();
    EXPECT_EQ(connect_session(), link->expected_connect());
    EXPECT_GE(Clock::now() - ended, 4500ms);
    end_run(run);
  } else {
    EXPECT_EQ(run.wait(15s), link->ended_result());
  }
  EXPECT_EQ(events.connects, link->ended_result() == -1 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Links, Protocol, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Links, ProtocolHostThreads, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The UART link's cycle after a host's disconnect: five seconds later a new
// client connects with the same CONNECT (the id is made again from the same
// process id and host name; the will again). The QoS a handler set in the
// first cycle is 0 again, and the new client has nothing of the old one's
// to send again.
class ProtocolUart : public Protocol {};

TEST_P(ProtocolUart, NextCycleFiveSecondsAfterADisconnectSendsTheSameConnect) {
  StartRun run(*link, *peer);
  connect_session();
  const Bytes first = peer->last_connect();
  peer->send(encode(Publish{link->request_topic, "qos 1", 0, false, false, 0}));
  expect_publish("qos 1 set", 1);  // its PUBACK withheld
  ASSERT_EQ(link->disconnect(), MOSQ_ERR_SUCCESS);
  peer->expect(disconnect());
  peer->expect_closed();
  const auto ended = Clock::now();
  connect_session();
  EXPECT_GE(Clock::now() - ended, 4500ms);
  EXPECT_EQ(hex(peer->last_connect()), hex(first));
  ASSERT_EQ(link->publish("again", link->data_topic.c_str()), MOSQ_ERR_SUCCESS);
  expect_publish("again", 0);
  end_run(run);
  EXPECT_EQ(peer->connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Links, ProtocolUart, ::testing::Values(kRows[2]),
                         [](const auto &info) { return std::string(info.param.name); });

// The cloud link's key: by default the process id, in decimal, as identity
// and as key; the handshake is TLS-PSK without a certificate.
class ProtocolCloud : public Protocol {};

TEST_P(ProtocolCloud, DefaultKeyAndIdentityAreTheProcessId) {
  testing_support::ScopedEnv no_key("CLOUDLINK_PSK", std::nullopt), no_identity("CLOUDLINK_PSK_IDENTITY", std::nullopt);
  const std::string pid = std::to_string(getpid());
  PeerOptions options = link->peer_options();
  options.psk = Psk{pid, pid};
  peer = std::make_unique<Peer>(options);
  StartRun run(*link, *peer);
  connect_session();
  EXPECT_EQ(peer->identity_seen(), pid);
  // What libmosquitto negotiates with OpenSSL's defaults and no cipher list.
  EXPECT_EQ(peer->tls_version(), "TLSv1.3");
  std::printf("handshake: %s, %s\n", peer->tls_version().c_str(), peer->cipher().c_str());
  end_run(run);
}

// A will set by a host thread while the connection runs goes out with the
// next CONNECT, the loop's own reconnect (QoS 1, no retain).
TEST_P(ProtocolCloud, ReconnectCarriesTheLastWillSet) {
  StartRun run(*link, *peer);
  connect_session();
  std::thread host([] {
    for (int i = 1; i <= 100; ++i) {
      const std::string payload = "will " + std::to_string(i);
      EXPECT_EQ(setwill("kt/dev/gw/GW0001/will", payload.data(), static_cast<int>(payload.size())), 0);
    }
  });
  host.join();
  peer->close();
  const Connect again = connect_session();
  ASSERT_TRUE(again.will);
  EXPECT_EQ(*again.will, (Will{"kt/dev/gw/GW0001/will", "will 100", 1, false}));
  EXPECT_EQ(clearwill(), MOSQ_ERR_SUCCESS);
  peer->close();
  EXPECT_FALSE(connect_session().will);
  end_run(run);
}

INSTANTIATE_TEST_SUITE_P(Links, ProtocolCloud, ::testing::Values(kRows[0]),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
