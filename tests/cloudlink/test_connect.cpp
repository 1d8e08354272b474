// start_client against a real broker with a TLS-PSK listener, watched by an
// independent client.
#include <mosquitto.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.h"

namespace {

// A whole connection: the record as the handlers see it, the request topic
// delivered, publishes through the broker, the default key, and the host's
// disconnect ending the run with 0. What the CONNECT and each PUBLISH carry
// (the client id, the QoS of each call) the scripted peer's tests check
// byte for byte.
TEST_F(CloudConnection, RunsUntilTheHostDisconnects) {
  Observer observer("127.0.0.1", broker->observer_port(), "kt/dev/gw/#");
  std::string doc = document("127.0.0.1", broker->port());
  std::string will = "gone";
  int result = -2;
  Capture capture;
  std::thread runner([&] { result = start_client(doc, will, kGateway); });

  ASSERT_TRUE(testing_support::poll_until([] { return host.connects == 1; }, 10s));
  EXPECT_TRUE(host.same_userdata);
  EXPECT_EQ(host.subscribe_rc, MOSQ_ERR_SUCCESS);
  EXPECT_EQ(host.topic, "kt/dev/gw/DK42/req");
  EXPECT_EQ(host.res_topic, "kt/dev/gw/GW0001/data");
  EXPECT_EQ(host.username, kUser);
  EXPECT_EQ(host.password, kPassword);
  EXPECT_EQ(host.gwid, kGateway);
  EXPECT_EQ(host.data_url, "");
  EXPECT_EQ(host.fs_url, "");
  EXPECT_EQ(host.seen.topic_count, 1);
  EXPECT_EQ(host.seen.topic_qos, 0);
  EXPECT_EQ(host.seen.reserved_list, nullptr);
  EXPECT_EQ(host.seen.reserved_count, 0);
  EXPECT_EQ(host.seen.mode, 1);
  EXPECT_EQ(host.seen.quiet, 0);
  EXPECT_EQ(host.seen.flag_a, 0);
  EXPECT_EQ(host.seen.flag_b, 1);

  // The subscription is granted before the broker forwards to it.
  ASSERT_TRUE(testing_support::poll_until([&] {
    observer.publish("kt/dev/gw/DK42/req", "ping");
    return host.messages > 0;
  }, 10s));
  EXPECT_EQ(host.message_topic, "kt/dev/gw/DK42/req");
  EXPECT_EQ(host.message_payload, "ping");
  while (auto m = observer.next(200ms)) {
  }

  ASSERT_EQ(data_publish("hello", nullptr), MOSQ_ERR_SUCCESS);
  auto first = observer.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, "kt/dev/gw/GW0001/data");
  EXPECT_EQ(first->payload, "hello");

  ASSERT_EQ(data_publish("", "kt/dev/gw/GW0001/other"), MOSQ_ERR_SUCCESS);
  auto second = observer.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->topic, "kt/dev/gw/GW0001/other");
  EXPECT_EQ(second->payload, "");

  EXPECT_EQ(setwill("kt/dev/gw/GW0001/will", "again", 5), MOSQ_ERR_SUCCESS);
  EXPECT_EQ(clearwill(), MOSQ_ERR_SUCCESS);
  EXPECT_EQ(disconnect_server(), MOSQ_ERR_SUCCESS);
  runner.join();

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(host.disconnected);
  EXPECT_EQ(mosq, nullptr);
  EXPECT_EQ(ud.topics, nullptr);
  EXPECT_EQ(data_publish("late", nullptr), -1);
  EXPECT_EQ(capture.out(),
            "dataUrl:, devicekey:DK42, domain:127.0.0.1, encrypt:2, fsUrl:, gwid:GW0001, password:********, port:" +
                std::to_string(broker->port()) +
                ", qos:0, ssl:1, username:gw-user\n"
                "res_topic:kt/dev/gw/GW0001/data\n");
  EXPECT_EQ(capture.err(), "topic = kt/dev/gw/DK42/req!!!!!!!!!!!\n");
}

TEST_F(CloudConnection, ConfiguredKeyReplacesTheProcessId) {
  testing_support::ScopedSetting psk(cloudlink::kPsk, kPsk);
  testing_support::ScopedSetting identity(cloudlink::kPskIdentity, kPskIdentity);
  broker->set_psk_keys({{kPskIdentity, kPsk}});
  std::string doc = document("127.0.0.1", broker->port());
  std::string will = "gone";
  int result = -2;
  std::thread runner([&] { result = start_client(doc, will, kGateway); });
  bool connected = testing_support::poll_until([] { return host.connects == 1; }, 10s);
  disconnect_server();
  runner.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(result, 0);
}

TEST_F(CloudConnection, WrongPasswordReachesTheConnectHandler) {
  std::string doc = document("127.0.0.1", broker->port(), "not-the-password");
  std::string will = "gone";
  Capture capture;
  // Runs on the test's own thread: on_connect answers the refusal with disconnect_server(), which
  // lets the call return. The result is 0 all the same, so a caller learns of the refusal from the
  // handler's rc and not from here.
  EXPECT_EQ(start_client(doc, will, kGateway), 0);
  EXPECT_EQ(host.connect_rc, 5);  // not authorised
  EXPECT_EQ(capture.out().find("not-the-password"), std::string::npos);
}

TEST_F(CloudConnection, RefusedConnectReportsTheSystemError) {
  // A port on which nothing listens, so the TCP connection is refused at once and no handler runs.
  std::string doc = document("127.0.0.1", testing_support::free_port());
  std::string will = "gone";
  Capture capture;
  // 0 even though no connection was ever made; the failure shows in the line on stderr. The client
  // and the topics are released on this path as well.
  EXPECT_EQ(start_client(doc, will, kGateway), 0);
  EXPECT_EQ(capture.err(), "topic = kt/dev/gw/DK42/req!!!!!!!!!!!\nError: Connection refused\n");
  EXPECT_EQ(mosq, nullptr);
  EXPECT_EQ(ud.topics, nullptr);
}

TEST_F(CloudConnection, SecondStartWhileRunningIsRefused) {
  std::string doc = document("127.0.0.1", broker->port());
  std::string will = "gone";
  std::thread runner([&] { start_client(doc, will, kGateway); });
  ASSERT_TRUE(testing_support::poll_until([] { return host.connects == 1; }, 10s));
  int second;
  std::string err;
  {
    // The inner block limits the capture to the second start, so the lines of the first one do not
    // mix into err. The text is fetched before the capture ends.
    Capture capture;
    second = start_client(doc, will, "OTHER");
    err = capture.err();
  }
  EXPECT_EQ(host.gwid, kGateway);
  // The refused start must leave the first connection working: this disconnect still reaches it
  // and lets the runner finish.
  disconnect_server();
  runner.join();
  EXPECT_EQ(second, -1);
  EXPECT_EQ(err, "start_client: refused: a connection of this library is already running.\n");
}

// Calls that never reach the MQTT library.
struct Refusal {
  const char *name;
  const char *gwid;
  // Null here or in identity leaves that variable as the child process inherits it.
  const char *psk;
  const char *identity;
  std::string document;
  std::string out;
  std::string err;
};
// Without this, GoogleTest would print the parameter as raw bytes in its messages.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class StartRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(StartRefusals, ReturnMinusOne) {
  const Refusal &r = GetParam();
  auto result = run_child([&] {
    register_host();
    testing_support::CleanSettings clean;
    testing_support::ScopedSetting psk(cloudlink::kPsk, r.psk ? std::optional<std::string>(r.psk) : std::nullopt);
    testing_support::ScopedSetting identity(cloudlink::kPskIdentity,
                                            r.identity ? std::optional<std::string>(r.identity) : std::nullopt);
    std::string doc = r.document;
    std::string will = "gone";
    int rc = start_client(doc, will, r.gwid);
    return rc == -1 && mosq == nullptr && ud.topics == nullptr ? 0 : 1;
  });
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, r.out);
  EXPECT_EQ(result.err, r.err);
}

// Valid in itself, so a refusal comes from the one thing a row changes. Its port is not contacted,
// because the calls that use this document stop before connecting.
const std::string kDoc = document("127.0.0.1", 1);

// Each row spoils one input and expects the message for just that one. The 24-letter id, A to X,
// is one past the limit of 23. Refused arguments are reported on stderr, while a refused document
// gives its line on stdout.
INSTANTIATE_TEST_SUITE_P(
    CloudConnection, StartRefusals,
    ::testing::Values(
        Refusal{"NullGatewayId", nullptr, nullptr, nullptr, kDoc, "",
                "start_client: refused: the gateway id is missing (null).\n"},
        Refusal{"GatewayIdOf24", "ABCDEFGHIJKLMNOPQRSTUVWX", nullptr, nullptr, kDoc, "",
                "start_client: refused: the gateway id is longer than 23 characters.\n"},
        Refusal{"KeyNotHex", kGateway, "xyz", nullptr, kDoc, "",
                "start_client: refused: CLOUDLINK_PSK must be 1 to 64 hexadecimal digits.\n"},
        Refusal{"KeyOf65Digits", kGateway, "00000000000000000000000000000000000000000000000000000000000000000",
                nullptr, kDoc, "", "start_client: refused: CLOUDLINK_PSK must be 1 to 64 hexadecimal digits.\n"},
        Refusal{"IdentityOf128", kGateway, nullptr,
                "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"
                "iiiiiiiiiiiiiiiiiiii",
                kDoc, "", "start_client: refused: CLOUDLINK_PSK_IDENTITY must be 1 to 127 characters.\n"},
        Refusal{"DocumentRefused", kGateway, nullptr, nullptr, R"({"resultCode":"7"})",
                "return code valid, do nothing.\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CloudStart, WithoutHandlersPrintsTheLineAndIgnoresTheSignals) {
  auto result = run_child([] {
    std::string doc = kDoc, will = "gone";
    int rc = start_client(doc, will, kGateway);
    struct sigaction chld {}, pipe {};
    // A null new action only reads the current one. Both signals are already ignored although the
    // start gave -1, so start_client changes them before it looks for handlers. The child process
    // keeps that change out of the test process.
    sigaction(SIGCHLD, nullptr, &chld);
    sigaction(SIGPIPE, nullptr, &pipe);
    return rc == -1 && chld.sa_handler == SIG_IGN && pipe.sa_handler == SIG_IGN ? 0 : 1;
  });
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, "please call the register_collback function first.\n");
  EXPECT_EQ(result.err, "");
}

TEST(CloudStart, NullDisconnectAndPublishHandlersDoNotStopAStart) {
  auto broker = cloud_broker();
  testing_support::RestoreSigchld restore;
  // The handler disconnects whatever the rc is, which lets start_client return on this thread. The
  // two nulls are the disconnect and publish handlers; the other four are given.
  register_collback([](mosquitto *, void *, int) { disconnect_server(); }, on_message, on_subscribe, on_log,
                    nullptr, nullptr);
  std::string doc = document("127.0.0.1", broker->port()), will = "gone";
  EXPECT_EQ(start_client(doc, will, kGateway), 0);
}

// Needs no client to exist, which holds between tests because start_client leaves mosq null when
// it returns. data_publish reports this with its own -1, the others with the MQTT library's code.
TEST(CloudOperations, WithoutAClient) {
  EXPECT_EQ(data_publish("x", nullptr), -1);
  EXPECT_EQ(data_publish("x", "t"), -1);
  EXPECT_EQ(subscribe("t", 0), MOSQ_ERR_INVAL);
  EXPECT_EQ(unsubscribe("t"), MOSQ_ERR_INVAL);
  EXPECT_EQ(setwill("t", "p", 1), MOSQ_ERR_INVAL);
  EXPECT_EQ(clearwill(), MOSQ_ERR_INVAL);
  EXPECT_EQ(disconnect_server(), MOSQ_ERR_INVAL);
}

}  // namespace
