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
#include "settings_env.h"

namespace {

using namespace testing_support;

// One setting under test, with the functions that must refuse it. The row pointer is its identity:
// the coverage test below matches it by address against the settings table.
struct Setting {
  const char *label;
  const links::Setting *row;
  const char *name;  // as the refusal names it
  // The value with `control` inside it; `secret` is the part that must
  // never be printed.
  std::function<std::string(const std::string &base, const std::string &control)> value;
  const char *secret;
  std::vector<const char *> readers;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be described
// by the raw bytes of the struct.
void PrintTo(const Setting &s, std::ostream *os) { *os << s.label; }

struct Control {
  const char *name;
  // Filled from string literals, which end at the first NUL, so a NUL byte could not be given as a
  // case in this way.
  std::string bytes;
};

void PrintTo(const Control &c, std::ostream *os) { *os << c.name; }

class LineSettings : public ::testing::TestWithParam<std::tuple<Setting, Control>> {};

// Any name other than the first three ends up at upload_file. A misspelt reader would still be
// noticed, since the expected message begins with the name as listed. getdevice_fileinfo is given
// no url: it goes by the resource base setting, which the test points at the same server.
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
  CleanSettings clean;
  ScopedSetting credential(cloudlink::kHttpCredential, std::string("gw-user:pass-3141"));
  ScopedSetting base(cloudlink::kResourceBaseUrl, server.url("/"));
  ScopedSetting token(cloudlink::kUploadToken, std::string("908172"));
  // Has to come after the three working values: it replaces the one for the same setting, while
  // the other two stay valid, so the refusal can only be due to this setting.
  ScopedSetting tested(*setting.row, setting.value(server.url("/"), control.bytes));
  for (const char *function : setting.readers) {
    std::string params = R"({"gwid":"GW0001"})";
    std::vector<char> buffer(CLOUDLINK_RESPONSE_SIZE, 0);
    // A new capture for each function, so that the output of one reader can't be taken for that of
    // the next.
    Capture capture;
    const int result = call(function, url, file, params, buffer);
    EXPECT_EQ(result, 4) << function;
    EXPECT_EQ(capture.out(), "") << function;
    // The whole of standard error is compared, for instance "upload_file: refused:
    // CLOUDLINK_UPLOAD_TOKEN holds a control character." and a line feed, so any additional output
    // fails too.
    EXPECT_EQ(capture.err(), std::string(function) + ": refused: " + setting.name + " holds a control character.\n");
    // Stays meaningful if the wording above is ever changed. The secret lies before the control
    // character in two settings and after it in the credential, so printing the value up to or
    // from that character is noticed.
    EXPECT_EQ(capture.err().find(setting.secret), std::string::npos);
  }
  // Checked after all readers have run, on the server that the working addresses lead to. Even the
  // first, unauthenticated pass of a Digest exchange would be recorded here.
  EXPECT_TRUE(server.requests().empty());
}

// Must stay above kLineSettings, which copies it during initialisation: objects of one source file
// are initialised in the order of their definitions. The order of the names matters too, as it is
// compared with the table's.
const std::vector<const char *> kAllRequests = {"getserver_info", "send_http", "getdevice_fileinfo", "upload_file"};

const std::vector<Setting> kLineSettings = {
    Setting{"Credential", &cloudlink::kHttpCredential, "CLOUDLINK_HTTP_CREDENTIAL",
            [](const std::string &, const std::string &c) { return "gw-user:pass" + c + "-secret-2718"; },
            "secret-2718", kAllRequests},
    Setting{"ResourceBaseUrl", &cloudlink::kResourceBaseUrl, "CLOUDLINK_RESOURCE_BASE_URL",
            [](const std::string &base, const std::string &c) { return base + "secret-path" + c + "/"; },
            "secret-path", {"getdevice_fileinfo"}},
    Setting{"UploadToken", &cloudlink::kUploadToken, "CLOUDLINK_UPLOAD_TOKEN",
            [](const std::string &, const std::string &c) { return "908" + c + "172"; }, "908", {"upload_file"}}};

// Three settings times seven controls give 21 cases, with names such as
// Requests/LineSettings.AreRefusedBeforeAnyRequest/UploadToken_Tab. Labels and control names may
// hold only letters, digits and underscores, as GoogleTest requires of test names.
INSTANTIATE_TEST_SUITE_P(
    Requests, LineSettings,
    ::testing::Combine(
        ::testing::ValuesIn(kLineSettings),
        ::testing::Values(Control{"HeaderInjection", "\r\nX-Injected: 1"}, Control{"LineFeed", "\n"},
                          Control{"CarriageReturn", "\r"}, Control{"Tab", "\t"}, Control{"StartOfHeading", "\x01"},
                          Control{"Unit", "\x1f"}, Control{"Delete", "\x7f"})),
    [](const auto &info) { return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).name; });

// The cases above are the table's request-line rows, each with every
// function that the table says reads it.
TEST(LineSettings, CoverEveryRequestLineRowOfTheTable) {
  // Both lists are filled in the table's order, so the order of kLineSettings is free. A
  // request-line row without a case leaves cases shorter than rows, and one with two cases makes
  // it longer.
  std::vector<std::string> rows, cases;
  for (const links::Setting *row : all_settings()) {
    if (!row->request_line) continue;
    rows.push_back(row->name);
    for (const Setting &setting : kLineSettings) {
      if (setting.row != row) continue;
      cases.push_back(row->name);
      EXPECT_EQ(setting.name, std::string(row->name));
      // Null entries in the row's list are skipped, and the rest must agree with the case in order
      // as well as in content.
      std::vector<std::string> readers(setting.readers.begin(), setting.readers.end()), table;
      for (const char *reader : row->readers)
        if (reader) table.push_back(reader);
      EXPECT_EQ(readers, table) << row->name;
    }
  }
  EXPECT_EQ(cases, rows);
}

// The byte classes themselves: only bytes below 0x20 and 0x7F count.
TEST(LineSettings, ControlCharactersAreTheC0SetAndDelete) {
  // The counter is an int because an unsigned char could never reach 256. Bytes from 0x80 up
  // become negative where char is signed, so a plain signed comparison with 0x20 would wrongly
  // count them. Byte 0 sits inside a three-byte string, so the check must not stop at a NUL.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string value = std::string("a") + static_cast<char>(byte) + "b";
    EXPECT_EQ(cloudlink::holds_control_character(value), byte < 0x20 || byte == 0x7F) << byte;
  }
  // The two bytes of a UTF-8 letter and the space, 0x20, the first value past the low range, are
  // all accepted.
  EXPECT_FALSE(cloudlink::holds_control_character("gw-user:p\xc3\xa4ss word"));
}

}  // namespace
