// The brokers of the table themselves: each starts, carries a message
// between two independent clients and names its version.
#include <mosquitto.h>

#include <chrono>

#include <gtest/gtest.h>

#include "broker.h"
#include "broker_host.h"
#include "broker_table.h"
#include "process.h"

namespace {


class BrokerFixture : public broker_test::OnBroker {};

TEST_P(BrokerFixture, CarriesAMessageAndNamesItsVersion) {
  auto receiver = observer("smoke/#");
  auto sender = observer("unused");
  sender.publish("smoke/one", "hello", 1);
  auto message = receiver.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->topic, "smoke/one");
  EXPECT_EQ(message->payload, "hello");
  EXPECT_EQ(message->qos, 1);
  const std::string version = broker->version();
  EXPECT_EQ(version.rfind(GetParam().name, 0), 0u) << version;
  std::printf("%s\n", version.c_str());
}

// The broker's answer to an MQTT 5 CONNECT: its CONNACK code, or
// kClosesConnection when it drops the connection instead.
int mqtt5_answer(const std::string &address, int port) {
  mosquitto_lib_init();
  int answer = -2;
  mosquitto *client = mosquitto_new(nullptr, true, &answer);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(client, [](mosquitto *, void *self, int rc, int, const mosquitto_property *) {
    *static_cast<int *>(self) = rc;
  });
  EXPECT_EQ(mosquitto_connect(client, address.c_str(), port, 10), MOSQ_ERR_SUCCESS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answer == -2 && std::chrono::steady_clock::now() < deadline)
    // A refusing CONNACK and the close after it may come in one pass.
    if (mosquitto_loop(client, 100, 1) != MOSQ_ERR_SUCCESS && answer == -2)
      answer = testing_support::kClosesConnection;
  mosquitto_disconnect(client);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return answer;
}

// The links speak MQTT 3.1.1; this shows which rows would take MQTT 5.
TEST_P(BrokerFixture, AnswersAnMqtt5Connect) {
  EXPECT_EQ(mqtt5_answer(broker->observer_address(), broker->observer_port()), GetParam().mqtt5_connack);
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerFixture, ::testing::ValuesIn(testing_support::broker_table()),
                         broker_test::row_name);

}  // namespace
