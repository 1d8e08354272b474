// The local links' client identifier and will payload.
#include <gtest/gtest.h>

#include <string>

#include "identity.h"

namespace {

// Compares the client identifier, the will payload and the three cloud topics with literal
// expected texts. Identifiers and topics are table-driven: each row passes through a parameterised
// fixture to one test body, and its name becomes the test's suffix. The will payload has a plain
// test of its own.
struct IdCase {
  const char *name;
  long pid;
  const char *hostname;
  std::string id;
};
void PrintTo(const IdCase &c, std::ostream *os) { *os << c.name; }

class LocalClientId : public ::testing::TestWithParam<IdCase> {};

// The identifier buffer holds host name length + 14 characters; MQTT 3.1
// allows 23.
TEST_P(LocalClientId, FollowsTheBufferAndTheMqttLimit) {
  const IdCase &c = GetParam();
  EXPECT_EQ(links::local_client_id(c.pid, c.hostname).view(), c.id);
}

// The smaller limit cuts the text. Pid 123456 with gw makes 17 characters, but the buffer holds 2
// + 14 = 16, so the final w goes. With homecontroller the buffer would hold 28, so the limit of 23
// decides.
INSTANTIATE_TEST_SUITE_P(
    Identity, LocalClientId,
    ::testing::Values(IdCase{"KeptWhole", 4321, "gateway01", "mosqsub/4321-gateway01"},
                      IdCase{"CutTo23", 12345, "homecontroller", "mosqsub/12345-homecontr"},
                      IdCase{"CutByTheBuffer", 123456, "gw", "mosqsub/123456-g"},
                      IdCase{"EmptyHostName", 4321, "", "mosqsub/4321-"},
                      IdCase{"ShortHostName", 1234, "gateway", "mosqsub/1234-gateway"},
                      IdCase{"HyphenatedHostName", 4321, "gw-livingroom-01", "mosqsub/4321-gw-livingr"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Identity, WillPayloadCarriesTheGatewayId) {
  EXPECT_EQ(links::will_payload("ABC").view(), R"({"cmd":"15","gwID":"ABC"})");
  // The text around the id takes 22 characters, so a three-character id gives 25.
  EXPECT_EQ(links::will_payload("ABC").size(), 25u);
  EXPECT_EQ(links::will_payload("").view(), R"({"cmd":"15","gwID":""})");
  EXPECT_EQ(links::will_payload("").size(), 22u);
  const std::string longest(23, 'g');
  EXPECT_EQ(links::will_payload(longest.c_str()).view(), R"({"cmd":"15","gwID":")" + longest + R"("})");
}

struct TopicsCase {
  const char *name;
  const char *devicekey;
  const char *gwid;
  const char *request, *data, *will;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const TopicsCase &c, std::ostream *os) { *os << c.name; }

class CloudTopics : public ::testing::TestWithParam<TopicsCase> {};

// The request topic follows the device key, the data and will topics the
// gateway id.
TEST_P(CloudTopics, NameTheDeviceKeyAndTheGateway) {
  const TopicsCase &c = GetParam();
  const links::CloudTopics topics = links::cloud_topics(c.devicekey, c.gwid);
  EXPECT_EQ(topics.request, c.request);
  EXPECT_EQ(topics.data, c.data);
  EXPECT_EQ(topics.will, c.will);
}

// An empty device key leaves an empty topic level, gw//req, and does not touch the other two
// topics. Row names must be unique and free of blanks or hyphens, since GoogleTest builds test
// names from them.
INSTANTIATE_TEST_SUITE_P(
    Identity, CloudTopics,
    ::testing::Values(
        TopicsCase{"Plain", "DK42", "GW0001", "kt/dev/gw/DK42/req", "kt/dev/gw/GW0001/data", "kt/dev/gw/GW0001/will"},
        TopicsCase{"NoDeviceKey", "", "GW0001", "kt/dev/gw//req", "kt/dev/gw/GW0001/data", "kt/dev/gw/GW0001/will"},
        TopicsCase{"LongestIds", "0123456789abcdef0123456789abcdef012", "ABCDEFGHIJKLMNOPQRSTUVW",
                   "kt/dev/gw/0123456789abcdef0123456789abcdef012/req", "kt/dev/gw/ABCDEFGHIJKLMNOPQRSTUVW/data",
                   "kt/dev/gw/ABCDEFGHIJKLMNOPQRSTUVW/will"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
