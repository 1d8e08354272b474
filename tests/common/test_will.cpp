// The will check that a held will change answers with: for every case the
// result libmosquitto's own mosquitto_will_set gives on a client.
#include <mosquitto.h>

#include <string>

#include <gtest/gtest.h>

#include "will.h"

namespace {

// Runs one table of will arguments through links::will_check and through mosquitto_will_set on a
// fresh client, and expects the same code from both. The expected column is thus held to the
// library too: if the library answers differently, the row fails even when will_check agrees with
// the table. Rows keep bare pointers, so what they point at has to outlive the tests, as literals
// and the namespace-level strings do.
struct WillCase {
  const char *name;
  const char *topic;
  int length;
  const void *payload;
  int expected;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// the raw bytes of the struct.
void PrintTo(const WillCase &c, std::ostream *os) { *os << c.name; }

// One byte more than 65535, the longest string MQTT's two-byte length prefix can describe.
const std::string kLongTopic(65536, 't');
// The byte 0xff occurs in no valid UTF-8 sequence.
const std::string kBadUtf8 = "kt/\xff/will";

class WillCheck : public ::testing::TestWithParam<WillCase> {};

TEST_P(WillCheck, GivesLibmosquittosResult) {
  const WillCase &c = GetParam();
  EXPECT_EQ(links::will_check(c.topic, c.length, c.payload), c.expected);
  mosquitto_lib_init();
  // libmosquitto takes a null client id only together with a clean session, hence the true.
  mosquitto *client = mosquitto_new(nullptr, true, nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(mosquitto_will_set(client, c.topic, c.length, c.payload, 1, false), c.expected);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
}

// 268435456 is one above 268435455, the largest remaining length MQTT can encode. The lambda's
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Will, WillCheck,
    ::testing::Values(WillCase{"Plain", "kt/dev/gw/GW0001/will", 4, "gone", MOSQ_ERR_SUCCESS},
                      WillCase{"EmptyPayload", "kt/will", 0, nullptr, MOSQ_ERR_SUCCESS},
                      WillCase{"NullTopic", nullptr, 4, "gone", MOSQ_ERR_INVAL},
                      WillCase{"NegativeLength", "kt/will", -1, "gone", MOSQ_ERR_PAYLOAD_SIZE},
                      WillCase{"LengthAboveTheProtocol", "kt/will", 268435456, "gone", MOSQ_ERR_PAYLOAD_SIZE},
                      WillCase{"NullPayloadWithALength", "kt/will", 4, nullptr, MOSQ_ERR_INVAL},
                      WillCase{"Wildcard", "kt/#", 4, "gone", MOSQ_ERR_INVAL},
                      WillCase{"PlusWildcard", "kt/+/will", 4, "gone", MOSQ_ERR_INVAL},
                      WillCase{"EmptyTopicIsTaken", "", 4, "gone", MOSQ_ERR_SUCCESS},
                      WillCase{"TooLongTopic", kLongTopic.c_str(), 4, "gone", MOSQ_ERR_INVAL},
                      WillCase{"MalformedUtf8", kBadUtf8.c_str(), 4, "gone", MOSQ_ERR_MALFORMED_UTF8}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
