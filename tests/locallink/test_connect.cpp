// start_client_local against a real broker on port 1883 of a loopback
// address of the test's own, watched by an independent client.
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.h"

namespace {

// A whole run: the record as the handlers see it, publishes through the
// broker, and a disconnect from a handler ending the run with 0 after the
// pause. What the CONNECT and each PUBLISH carry (the identifier, the
// keep-alive, the QoS of each call) the scripted peer's tests check byte
// for byte.
TEST_F(LocalConnection, RunsUntilAHandlerDisconnects) {
  auto broker = local_broker(address);
  Observer observer("127.0.0.1", broker->observer_port(), "local/#");
  std::string digest = "old digest";
  int result = -2;
  Capture capture;
  std::thread runner([&] { result = start_client_local(7, kGateway, address.c_str(), 8, 9, digest); });

  ASSERT_TRUE(poll_until([] { return host.connects == 1 && host.subscribed; }, 10s));
  EXPECT_TRUE(host.same_userdata);
  EXPECT_EQ(host.subscribe_rc, MOSQ_ERR_SUCCESS);
  EXPECT_EQ(host.topic, "gw/tesmorcc");
  EXPECT_EQ(host.res_topic, "gw/will");
  EXPECT_EQ(host.gwid, kGateway);
  EXPECT_EQ(host.username, "");
  EXPECT_EQ(host.password, "");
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
  EXPECT_EQ(digest, "");

  ASSERT_EQ(data_publish_local("hello", "local/data"), MOSQ_ERR_SUCCESS);
  auto first = observer.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, "local/data");
  EXPECT_EQ(first->payload, "hello");

  ASSERT_EQ(data_publish_local("", "local/data"), MOSQ_ERR_SUCCESS);
  auto second = observer.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "");
  // No default topic: libmosquitto refuses a null one.
  EXPECT_EQ(data_publish_local("x", nullptr), MOSQ_ERR_INVAL);

  ASSERT_TRUE(poll_until([&] {
    observer.publish("gw/tesmorcc", "stop");
    return host.stopped.load();
  }, 10s));
  runner.join();
  const auto pause = std::chrono::steady_clock::now() - host.stop_time;

  EXPECT_EQ(result, 0);
  EXPECT_EQ(host.unsubscribe_rc, MOSQ_ERR_SUCCESS);
  EXPECT_EQ(host.disconnect_rc, MOSQ_ERR_SUCCESS);
  EXPECT_GE(pause, 950ms);
  EXPECT_EQ(mosq_local, nullptr);
  EXPECT_EQ(ud_local.topics, nullptr);
  EXPECT_STREQ(ud_local.res_topic, "gw/will");
  EXPECT_EQ(data_publish_local("late", "local/data"), -1);
  EXPECT_EQ(capture.out(), progress_lines("gw/will", getpid()));
  EXPECT_EQ(capture.err(), kTopicLine);
}

// Nothing listens: the failed connect is reported, not returned. Null
// disconnect and publish handlers do not stop the start.
TEST_F(LocalConnection, RefusedConnectReportsTheSystemError) {
  register_collback_local(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
  std::string digest = "old";
  Capture capture;
  EXPECT_EQ(start_client_local(0, kGateway, address.c_str(), 0, 0, digest), 0);
  EXPECT_EQ(capture.err(), std::string(kTopicLine) + "Error: Connection refused\n");
  EXPECT_EQ(capture.out(), progress_lines("gw/will", getpid()));
  EXPECT_EQ(digest, "");
  EXPECT_EQ(mosq_local, nullptr);
  EXPECT_EQ(ud_local.topics, nullptr);
}

TEST_F(LocalConnection, SecondStartWhileRunningIsRefused) {
  auto broker = local_broker(address);
  std::string digest;
  std::thread runner([&] { start_client_local(0, kGateway, address.c_str(), 0, 0, digest); });
  ASSERT_TRUE(poll_until([] { return host.connects == 1; }, 10s));
  int second;
  std::string other_digest = "kept", err;
  {
    Capture capture;
    second = start_client_local(0, "OTHER", address.c_str(), 0, 0, other_digest);
    err = capture.err();
  }
  EXPECT_STREQ(ud_local.gwid, kGateway);
  EXPECT_EQ(disconnect_local(), MOSQ_ERR_SUCCESS);
  runner.join();
  EXPECT_EQ(second, -1);
  EXPECT_EQ(err, "start_client_local: refused: a connection of this library is already running.\n");
}

TEST(LocalOperations, WithoutAClient) {
  EXPECT_EQ(data_publish_local("x", "t"), -1);
  EXPECT_EQ(subscribe_local("t", 0), MOSQ_ERR_INVAL);
  EXPECT_EQ(unsubscribe_local("t"), MOSQ_ERR_INVAL);
  EXPECT_EQ(disconnect_local(), MOSQ_ERR_INVAL);
}

// Starts refused before the MQTT library is touched.
class LocalStartRefusals : public ::testing::TestWithParam<StartRefusal> {};

TEST_P(LocalStartRefusals, ReturnMinusOneAndIgnoreTheSignals) {
  const StartRefusal &r = GetParam();
  auto result = run_child([&] {
    register_collback_local(on_connect, on_message, on_subscribe, r.log_handler ? on_log : nullptr, on_disconnect,
                            on_publish);
    std::string digest = "kept";
    int rc = start_client_local(0, r.gwid, r.host, 0, 0, digest);
    return rc == -1 && mosq_local == nullptr && digest == "kept" && signals_ignored() ? 0 : 1;
  });
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, r.out);
  EXPECT_EQ(result.err, r.err);
}

INSTANTIATE_TEST_SUITE_P(LocalStart, LocalStartRefusals, ::testing::ValuesIn(start_refusals("start_client_local")),
                         [](const auto &info) { return std::string(info.param.name); });

// The longest texts that fit still make a run; a host name that does not
// resolve fails the connect with libmosquitto's own code (a 99-character
// label is longer than DNS allows, so no name server is asked).
TEST_F(LocalConnection, LongestTextsAreAccepted) {
  const std::string host99(99, 'h');
  auto result = run_child([&] {
    register_host();
    std::string digest;
    return start_client_local(0, "ABCDEFGHIJKLMNOPQRSTUVW", host99.c_str(), 0, 0, digest);
  });
  EXPECT_EQ(result.code, 0);
  EXPECT_NE(result.out.find(R"(will_payload:{"cmd":"15","gwID":"ABCDEFGHIJKLMNOPQRSTUVW"},will_payloadlen:45)"),
            std::string::npos);
  EXPECT_EQ(result.err, std::string(kTopicLine) + "Unable to connect (" + std::to_string(MOSQ_ERR_EAI) + ").\n");
}

}  // namespace
