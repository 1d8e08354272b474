// The three links against a scripted MQTT peer that checks their packets
// byte for byte: what CONNECT carries, that nothing comes before it, the
// disconnect held during the set-up, the QoS of every publish call, and the
// first packet of a reconnect. The cloud link speaks TLS-PSK to the peer,
// the local links plain TCP on port 1883 of a loopback address of the
// test's own. Each test runs in a process of its own (one CTest test each),
// so the library a row loads is the only one in its process.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "protocol_case.h"

namespace {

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

INSTANTIATE_TEST_SUITE_P(Links, Protocol, ::testing::ValuesIn(kRows),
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

// A gateway id of 23 characters: the client id keeps its first thirteen
// (with "mosqsub/", the 21 characters every broker must accept), while the
// topics, the data topic of a publish without one and the will's, carry the
// whole id.
TEST_P(ProtocolCloud, LongGatewayIdKeepsThirteenCharactersInTheClientId) {
  auto &cloud = static_cast<CloudLink &>(*link);
  cloud.gateway = "ABCDEFGHIJKLMNOPQRSTUVW";
  cloud.data_topic = "kt/dev/gw/ABCDEFGHIJKLMNOPQRSTUVW/data";
  StartRun run(*link, *peer);
  const Connect c = connect_session();
  EXPECT_EQ(c.client_id, "mosqsub/ABCDEFGHIJKLM");
  ASSERT_TRUE(c.will);
  EXPECT_EQ(c.will->topic, "kt/dev/gw/ABCDEFGHIJKLMNOPQRSTUVW/will");
  ASSERT_EQ(link->publish("hello", nullptr), MOSQ_ERR_SUCCESS);
  expect_publish("hello", 0);
  end_run(run);
}

INSTANTIATE_TEST_SUITE_P(Links, ProtocolCloud, ::testing::Values(kRows[0]),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
