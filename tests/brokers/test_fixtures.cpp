// The brokers of the table themselves: each starts, carries a message
// between two independent clients and names its version.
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

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerFixture, ::testing::ValuesIn(testing_support::broker_table()),
                         broker_test::row_name);

}  // namespace
