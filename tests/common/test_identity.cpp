// The local links' client identifier and will payload.
#include <gtest/gtest.h>

#include <string>

#include "identity.h"

namespace {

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
  EXPECT_EQ(links::local_client_id(c.pid, c.hostname), c.id);
}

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
  EXPECT_EQ(links::will_payload("ABC"), R"({"cmd":"15","gwID":"ABC"})");
  EXPECT_EQ(links::will_payload("ABC").size(), 25u);
  EXPECT_EQ(links::will_payload(""), R"({"cmd":"15","gwID":""})");
  EXPECT_EQ(links::will_payload("").size(), 22u);
  const std::string longest(23, 'g');
  EXPECT_EQ(links::will_payload(longest.c_str()), R"({"cmd":"15","gwID":")" + longest + R"("})");
}

}  // namespace
