// The scripted peer's encoding and decoding, which the protocol tests
// trust to tell a client's bytes apart.
#include <gtest/gtest.h>

#include <string>

#include "mqtt_peer.h"

namespace {

using namespace testing_support::mqtt;

// Checks the peer's packet encoders and decoders against bytes written out by hand, and against
// each other by round trips. The length field comes first, as a table of value and expected bytes,
// since packet_size needs it to find where a packet ends. Whole CONNECT and PUBLISH packets,
// damaged ones and the short answers follow. Comparisons go through hex so that a mismatch prints
// readable bytes.
struct LengthCase {
  std::uint32_t value;
  Bytes field;
};
void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.value; }

class ProtocolLength : public ::testing::TestWithParam<LengthCase> {};

// The edges of each field size, both ways.
TEST_P(ProtocolLength, EncodesAndDecodesTheEdges) {
  const LengthCase &c = GetParam();
  EXPECT_EQ(hex(encode_length(c.value)), hex(c.field));
  // The tail shows that decoding stops at the field's own end: for 128 it reads 80 01 and reports
  // size 2.
  const Length decoded = decode_length("\x30" + c.field + "tail");
  EXPECT_EQ(decoded.status, Length::kComplete);
  EXPECT_EQ(decoded.value, c.value);
  EXPECT_EQ(decoded.size, c.field.size());
  // Every shorter prefix is incomplete, not malformed.
  for (std::size_t n = 0; n < c.field.size(); ++n)
    EXPECT_EQ(decode_length("\x30" + c.field.substr(0, n)).status, Length::kIncomplete) << n;
}

// Seven bits per byte, lowest first, the top bit meaning another follows: 80 01 is 0 + 1 * 128.
// Fields ending in a zero byte need an explicit count, and values must differ because they name
// the tests.
INSTANTIATE_TEST_SUITE_P(Coding, ProtocolLength,
                         ::testing::Values(LengthCase{0, Bytes(1, '\0')}, LengthCase{127, "\x7f"},
                                           LengthCase{128, Bytes("\x80\x01", 2)}, LengthCase{16383, "\xff\x7f"},
                                           LengthCase{16384, Bytes("\x80\x80\x01", 3)},
                                           LengthCase{2097151, "\xff\xff\x7f"},
                                           LengthCase{2097152, Bytes("\x80\x80\x80\x01", 4)},
                                           LengthCase{268435455, "\xff\xff\xff\x7f"}),
                         [](const auto &info) { return std::to_string(info.param.value); });

TEST(ProtocolCoding, AFifthLengthByteIsMalformed) {
  EXPECT_EQ(decode_length("\x30\xff\xff\xff\xff\x01").status, Length::kMalformed);
  // The fourth byte's continuation bit is enough; no fifth byte has to arrive.
  EXPECT_EQ(decode_length("\x30\x80\x80\x80\x80").status, Length::kMalformed);
  // It throws here because a return of 0 means wait for more bytes.
  EXPECT_THROW(packet_size("\x30\xff\xff\xff\xff\x01"), std::runtime_error);
}

TEST(ProtocolCoding, PacketSizeWaitsForTheWholePacket) {
  const Bytes packet = encode(Publish{"a/b", "payload", 1, false, false, 7});
  for (std::size_t n = 0; n < packet.size(); ++n) EXPECT_EQ(packet_size(packet.substr(0, n)), 0u) << n;
  EXPECT_EQ(packet_size(packet), packet.size());
  // Bytes of a following packet are not counted.
  EXPECT_EQ(packet_size(packet + disconnect()), packet.size());
}

// A CONNECT as written out by hand from the 3.1.1 layout.
TEST(ProtocolCoding, ConnectWithEveryFieldRoundTrips) {
  Connect c;
  c.keep_alive = 60;
  c.client_id = "id";
  c.will = Will{"w", "x", 1, true};
  c.username = "u";
  c.password = "p";
  const Bytes bytes = encode(c);
  // 0x1a is the 26 bytes after the two-byte header. Flags 0xee: user name 80, password 40, will
  // retain 20, will QoS 1 08, will 04, clean session 02.
  const Bytes expected("\x10\x1a\x00\x04MQTT\x04\xee\x00\x3c\x00\x02id\x00\x01w\x00\x01x\x00\x01u\x00\x01p", 28);
  EXPECT_EQ(hex(bytes), hex(expected));
  EXPECT_EQ(decode_connect(bytes), c);
  Connect bare;
  bare.client_id = "id";
  bare.clean_session = false;
  EXPECT_EQ(decode_connect(encode(bare)), bare);
}

TEST(ProtocolCoding, DecodingRefusesWhatIsNotThatPacket) {
  Connect c;
  c.client_id = "id";
  Bytes cut = encode(c);
  // Lowering the length along with the data keeps the framing consistent, so the fault is inside:
  // the client id claims two bytes and one is left.
  cut[1] = static_cast<char>(cut[1] - 1);
  cut.pop_back();
  EXPECT_THROW(decode_connect(cut), std::runtime_error);
  EXPECT_THROW(decode_connect(disconnect()), std::runtime_error);
  EXPECT_THROW(decode_publish(encode(c)), std::runtime_error);
  Bytes reserved = encode(c);
  // Byte 9 holds the connect flags, whose lowest bit must be 0 in MQTT 3.1.1.
  reserved[9] = static_cast<char>(reserved[9] | 1);
  EXPECT_THROW(decode_connect(reserved), std::runtime_error);
}

TEST(ProtocolCoding, PublishFlagsAndAnswers) {
  const Publish p{"t", "pl", 1, false, true, 0x1234};
  const Bytes bytes = encode(p);
  // 0x3a is PUBLISH 30, dup 08 and QoS 1 02; the id 12 34 sits between topic and payload.
  EXPECT_EQ(hex(bytes), "3a 07 00 01 74 12 34 70 6c");
  const Publish back = decode_publish(bytes);
  EXPECT_EQ(back.topic, "t");
  EXPECT_EQ(back.payload, "pl");
  EXPECT_EQ(back.qos, 1);
  EXPECT_TRUE(back.dup);
  EXPECT_FALSE(back.retain);
  EXPECT_EQ(back.id, 0x1234);
  // At QoS 0 no packet id is written.
  EXPECT_EQ(hex(encode(Publish{"t", "", 0, true, false, 0})), "31 03 00 01 74");
  EXPECT_EQ(hex(connack(5)), "20 02 00 05");
  EXPECT_EQ(hex(puback(258)), "40 02 01 02");
  EXPECT_EQ(packet_id(puback(258)), 258);
  EXPECT_EQ(hex(suback(3, {0, 1, 0x80})), "90 05 00 03 00 01 80");
  EXPECT_EQ(hex(subscribe(3, "a", 1)), "82 06 00 03 00 01 61 01");
  EXPECT_EQ(hex(disconnect()), "e0 00");
}

}  // namespace
