// Reading the server-info document into the settings record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloudlink.h"
#include "process.h"

namespace {

using testing_support::Capture;

// A record as a caller passes it: zeroed except for the gateway id, with
// recognisable bytes in the fields that get_digest must not touch.
mqttsinfo caller_record() {
  // Starts from zeros, so a numeric field that the document does not set reads 0 afterwards.
  mqttsinfo info{};
  std::strcpy(info.gwid, "GW0001");
  std::strcpy(info.dataUrl, "keep-data");
  std::strcpy(info.fsUrl, "keep-fs");
  std::strcpy(info.digest, "old-digest");
  return info;
}

// What one get_digest call gave: its result, the record after the call and the text on stdout.
struct Read {
  int result;
  mqttsinfo info;
  std::string out;
};

// Runs get_digest on a fresh caller_record() and on its own copy of the text, so nothing carries
// over from one call to the next. The output is fetched while the capture is still active.
Read read(const std::string &text) {
  Read r{0, caller_record(), ""};
  std::string document = text;
  Capture capture;
  r.result = get_digest(&r.info, document);
  r.out = capture.out();
  return r;
}

// There are two objects named mqsUrl: the one inside data holds the broker's address and login,
// with the port as text, and the one at the top level holds three integers. Both salt and echostr
// are present, so the digest shows which of them wins.
const char *kFull = R"({
  "resultCode": "0",
  "data": {
    "deviceKey": "DK42",
    "mqsUrl": {"port": "8883", "user": "gw-user", "host": "broker.example", "passwd": "s3cret"},
    "salt": "the-salt",
    "echostr": "the-echo"
  },
  "mqsUrl": {"ssl": 1, "qos": 2, "encrypt": 3}
})";

TEST(GetDigest, FillsEveryFieldOfAnAcceptedDocument) {
  Read r = read(kFull);
  ASSERT_EQ(r.result, 0);
  EXPECT_STREQ(r.info.devicekey, "DK42");
  EXPECT_EQ(r.info.port, 8883);
  EXPECT_STREQ(r.info.username, "gw-user");
  EXPECT_STREQ(r.info.domain, "broker.example");
  EXPECT_STREQ(r.info.password, "s3cret");
  EXPECT_STREQ(r.info.digest, "the-echo");
  EXPECT_EQ(r.info.ssl, 1);
  EXPECT_EQ(r.info.qos, 2);
  EXPECT_EQ(r.info.encrypt, 3);
  // The last three texts were set by the caller and have no counterpart in the document, so they
  // must come through unchanged.
  EXPECT_STREQ(r.info.gwid, "GW0001");
  EXPECT_STREQ(r.info.dataUrl, "keep-data");
  EXPECT_STREQ(r.info.fsUrl, "keep-fs");
  EXPECT_EQ(r.out, "");
}

struct Case {
  const char *name;
  std::string document;
  int result;
  std::string out;
};

// The code is pasted in as raw JSON, so the caller supplies any quotes: R"("0")" gives the text
// "0" and "0" gives the number. The rest of the document is acceptable, which leaves the code to
// decide the result.
std::string with_code(const std::string &code) {
  return R"({"resultCode": )" + code + R"(, "data": {"mqsUrl": {"port": "1"}}})";
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Documents : public ::testing::TestWithParam<Case> {};

// Refusals print their line and leave the record exactly as it was passed.
TEST_P(Documents, ResultAndMessage) {
  const Case &c = GetParam();
  Read r = read(c.document);
  EXPECT_EQ(r.result, c.result);
  EXPECT_EQ(r.out, c.out);
  if (c.result != 0) {
    mqttsinfo untouched = caller_record();
    // Compares the whole record and not single fields, so a refusal that had already stored part
    // of the document would be caught.
    EXPECT_EQ(std::memcmp(&r.info, &untouched, sizeof untouched), 0);
  }
}

const std::string kRefusedCode = "return code valid, do nothing.\n";

// A text code is read by its leading number, so "ok", "" and "  +0x" all count as 0 and are
// accepted. 4294967296 is 2 to the power 32 and would become 0 if cut to 32 bits; it must be
// refused. A host of 99 characters passes and one of 100 is refused, not shortened. Text that is
// not JSON gives -1 with nothing on stdout.
INSTANTIATE_TEST_SUITE_P(
    GetDigest, Documents,
    ::testing::Values(
        Case{"NotJson", "{not json", -1, ""}, Case{"Empty", "", -1, ""},
        Case{"NoResultCode", R"({"data": {}})", -1,
             "Code is not exist, i donot konw the result, so do nothing.\n"},
        Case{"CodeZero", with_code(R"("0")"), 0, ""}, Case{"Code200", with_code(R"("200")"), -1, kRefusedCode},
        Case{"CodeMinusOne", with_code(R"("-1")"), -1, kRefusedCode},
        Case{"CodeWithoutDigits", with_code(R"("ok")"), 0, ""}, Case{"CodeEmpty", with_code(R"("")"), 0, ""},
        Case{"CodeBlanksAndSign", with_code(R"("  +0x")"), 0, ""},
        Case{"CodeBeyond32Bits", with_code(R"("4294967296")"), -1, kRefusedCode},
        Case{"CodeNumber", with_code("0"), 0, ""},
        Case{"NoData", R"({"resultCode": "0"})", -1, "return data valid, do nothing.\n"},
        Case{"DataNotObject", R"({"resultCode": "0", "data": [1]})", -1, "server info unusable, do nothing.\n"},
        Case{"UserNotText", R"({"resultCode": "0", "data": {"mqsUrl": {"user": {}}}})", -1,
             "server info unusable, do nothing.\n"},
        Case{"TopLevelArray", R"([1, 2])", -1, "server info is not an object, do nothing.\n"},
        Case{"SslNotInteger", R"({"resultCode": "0", "data": {}, "mqsUrl": {"ssl": "x"}})", -1,
             "server info unusable, do nothing.\n"},
        Case{"HostTooLong", R"({"resultCode": "0", "data": {"mqsUrl": {"host": ")" + std::string(100, 'h') + R"("}}})",
             -1, "host is longer than 99 characters, do nothing.\n"},
        Case{"HostLongest", R"({"resultCode": "0", "data": {"mqsUrl": {"host": ")" + std::string(99, 'h') + R"("}}})",
             0, ""},
        Case{"DeviceKeyTooLong", R"({"resultCode": "0", "data": {"deviceKey": ")" + std::string(36, 'k') + R"("}})",
             -1, "deviceKey is longer than 35 characters, do nothing.\n"},
        Case{"EchoTooLong", R"({"resultCode": "0", "data": {"echostr": ")" + std::string(100, 'e') + R"("}})", -1,
             "echostr is longer than 99 characters, do nothing.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GetDigest, EmptyDataLeavesTextsEmptyAndDigestUntouched) {
  Read r = read(R"({"resultCode": "0", "data": {}})");
  ASSERT_EQ(r.result, 0);
  EXPECT_STREQ(r.info.domain, "");
  EXPECT_STREQ(r.info.devicekey, "");
  EXPECT_STREQ(r.info.username, "");
  EXPECT_STREQ(r.info.password, "");
  EXPECT_EQ(r.info.port, 0);
  // With neither salt nor echostr in the document the caller's digest is kept, not cleared.
  EXPECT_STREQ(r.info.digest, "old-digest");
}

TEST(GetDigest, PortConversion) {
  // The port is read up to the first character that is not a digit, so "18a3" gives 18, and a text
  // without digits gives 0. Neither is a reason to refuse the document.
  const std::pair<const char *, int> cases[] = {{R"("1883")", 1883}, {R"("18a3")", 18}, {R"("")", 0}};
  for (const auto &[port, expected] : cases) {
    Read r = read(std::string(R"({"resultCode": "0", "data": {"mqsUrl": {"port": )") + port + "}}}");
    EXPECT_EQ(r.result, 0) << port;
    EXPECT_EQ(r.info.port, expected) << port;
  }
  EXPECT_EQ(read(R"({"resultCode": "0", "data": {}})").info.port, 0);
}

TEST(GetDigest, DigestPrefersANonEmptyEchoString) {
  // The one-letter result also shows that nothing of the longer salt or of the caller's
  // "old-digest" is left behind it.
  EXPECT_STREQ(read(R"({"resultCode":"0","data":{"salt":"a-long-salt-text","echostr":"e"}})").info.digest, "e");
  // An empty echostr counts as absent, and the salt is used.
  EXPECT_STREQ(read(R"({"resultCode":"0","data":{"salt":"s","echostr":""}})").info.digest, "s");
}

TEST(GetDigest, ReportedSettingsComeOnlyFromTheTopLevel) {
  // The three settings stand in the inner mqsUrl, where they are ignored without an error, and the
  // record keeps its zeros.
  Read r = read(R"({"resultCode":"0","data":{"mqsUrl":{"ssl":1,"qos":1,"encrypt":1}}})");
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.info.ssl, 0);
  EXPECT_EQ(r.info.qos, 0);
  EXPECT_EQ(r.info.encrypt, 0);
}

TEST(GetDigest, NullRecordIsRefused) {
  std::string document = kFull;
  Capture capture;
  EXPECT_EQ(get_digest(nullptr, document), -1);
  // This refusal is reported on stderr, unlike those for a bad document, which go to stdout. The
  // test looks for one word and leaves the rest of the wording free.
  EXPECT_NE(capture.err().find("refused"), std::string::npos);
}

}  // namespace
