// Settings whose values go into a request line or header line: one that
// holds a control character is refused before any request, by every
// function that reads it, and its value is never printed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "cloudlink.h"
#include "http_server.h"
#include "process.h"
#include "settings.h"

namespace {

using namespace testing_support;

// Puts control characters into settings and checks that the functions reading them refuse before
// anything is sent. Each case pairs one Setting with one Control, sets the remaining settings to
// working values, and passes every function listed in readers through call. The expected outcome
// is result 4, nothing on standard output and one exact line on standard error that names the
// function and the setting but not the value. A separate test checks holds_control_character
// itself, byte by byte.
struct Setting {
  const char *label;
  const char *name;
  // The value with `control` inside it; `secret` is the part that must
  // never be printed.
  std::function<std::string(const std::string &base, const std::string &control)> value;
  const char *secret;
  std::vector<const char *> readers;
};

void PrintTo(const Setting &s, std::ostream *os) { *os << s.label; }

// bytes may be a whole sequence: HeaderInjection holds a line break followed by a complete header
// line.
struct Control {
  const char *name;
  std::string bytes;
};

void PrintTo(const Control &c, std::ostream *os) { *os << c.name; }

class LineSettings : public ::testing::TestWithParam<std::tuple<Setting, Control>> {};

// A name that matches none of the three falls through to upload_file. A misspelled reader would
// still be caught, since the expected error line starts with the name as it was given.
int call(const std::string &function, const std::string &url, const std::string &file, std::string &params,
         std::vector<char> &buffer) {
  if (function == "getserver_info") return getserver_info(url.c_str(), params.data(), buffer.data());
  if (function == "send_http") return send_http(url.c_str(), params.data(), buffer.data(), nullptr, 2, 0);
  if (function == "getdevice_fileinfo") return getdevice_fileinfo("json", params.data(), buffer.data());
  return upload_file(file.c_str(), "GW0001", url.c_str(), buffer.data());
}

TEST_P(LineSettings, AreRefusedBeforeAnyRequest) {
  const Setting &setting = std::get<0>(GetParam());
  const Control &control = std::get<1>(GetParam());
  HttpServer server;
  TempDir dir;
  const std::string file = dir.write("data.bin", "payload");
  const std::string url = server.url("/json");
  // Every other setting as a working request needs it.
  ScopedEnv credential("CLOUDLINK_HTTP_CREDENTIAL", std::string("gw-user:pass-3141"));
  ScopedEnv base("CLOUDLINK_RESOURCE_BASE_URL", server.url("/"));
  ScopedEnv token("CLOUDLINK_UPLOAD_TOKEN", std::string("908172"));
  ScopedEnv no_ca("CLOUDLINK_CA_FILE", std::nullopt);
  ScopedEnv stall("CLOUDLINK_UPLOAD_STALL_S", std::nullopt);
  // Must come after the other settings, because it replaces the working value that one of them has
  // just set.
  ScopedEnv tested(setting.name, setting.value(server.url("/"), control.bytes));
  for (const char *function : setting.readers) {
    std::string params = R"({"gwid":"GW0001"})";
    std::vector<char> buffer(CLOUDLINK_RESPONSE_SIZE, 0);
    Capture capture;
    const int result = call(function, url, file, params, buffer);
    EXPECT_EQ(result, 4) << function;
    EXPECT_EQ(capture.out(), "") << function;
    // Compares the whole of standard error, so a second message or any part of the value would
    // fail the test.
    EXPECT_EQ(capture.err(), std::string(function) + ": refused: " + setting.name + " holds a control character.\n");
    // The secret stands after the control character in the credential and before it in the other
    // two settings, so between them the cases notice a value printed from either side.
    EXPECT_EQ(capture.err().find(setting.secret), std::string::npos);
  }
  // Checked after the loop, so it covers all readers of the setting together.
  EXPECT_TRUE(server.requests().empty());
}

const std::vector<const char *> kAllRequests = {"getserver_info", "send_http", "getdevice_fileinfo", "upload_file"};

// Three settings and seven controls give 21 cases, with names such as Credential_Tab. The values
// are joined at run time: for the token and a tab the result is 908, the tab, then 172. Written as
// one literal, a hex escape such as \x01 would swallow the digits that follow it.
INSTANTIATE_TEST_SUITE_P(
    Requests, LineSettings,
    ::testing::Combine(
        ::testing::Values(
            Setting{"Credential", "CLOUDLINK_HTTP_CREDENTIAL",
                    [](const std::string &, const std::string &c) { return "gw-user:pass" + c + "-secret-2718"; },
                    "secret-2718", kAllRequests},
            Setting{"ResourceBaseUrl", "CLOUDLINK_RESOURCE_BASE_URL",
                    [](const std::string &base, const std::string &c) { return base + "secret-path" + c + "/"; },
                    "secret-path", {"getdevice_fileinfo"}},
            Setting{"UploadToken", "CLOUDLINK_UPLOAD_TOKEN",
                    [](const std::string &, const std::string &c) { return "908" + c + "172"; }, "908", {"upload_file"}}),
        ::testing::Values(Control{"HeaderInjection", "\r\nX-Injected: 1"}, Control{"LineFeed", "\n"},
                          Control{"CarriageReturn", "\r"}, Control{"Tab", "\t"}, Control{"StartOfHeading", "\x01"},
                          Control{"Unit", "\x1f"}, Control{"Delete", "\x7f"})),
    [](const auto &info) { return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).name; });

// The byte classes themselves: only bytes below 0x20 and 0x7F count.
TEST(LineSettings, ControlCharactersAreTheC0SetAndDelete) {
  // The counter is an int because a byte-sized one could not reach 256 and the loop would not end.
  // The run includes byte 0, which std::string keeps as ordinary content, and the bytes from 0x80
  // up, which are negative where char is signed and must not be taken for values below 0x20.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string value = std::string("a") + static_cast<char>(byte) + "b";
    EXPECT_EQ(cloudlink::holds_control_character(value), byte < 0x20 || byte == 0x7F) << byte;
  }
  // A letter encoded as two bytes above 0x7F and a space are both accepted, so passwords may
  // contain them.
  EXPECT_FALSE(cloudlink::holds_control_character("gw-user:p\xc3\xa4ss word"));
}

}  // namespace
