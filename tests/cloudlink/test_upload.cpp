// upload_file against real servers on loopback, and the wait of its select
// loop.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "broker.h"
#include "cloudlink.h"
#include "http_checks.h"
#include "http_server.h"
#include "http_wait.h"
#include "lighttpd.h"
#include "multipart.h"
#include "process.h"
#include "settings_env.h"
#include "upload_progress.h"

namespace {

using namespace testing_support;

// Sends files with upload_file to servers on loopback and checks four things: the return code, the
// response buffer, the captured output and the requests the server received. The Upload fixture
// holds the settings, a temporary directory and the buffer, and its upload() runs one call with
// the output captured. UploadFailure and UploadRefusal reuse that fixture for tables of cases.
// Throughout, 0 means success, 4 a failed or refused upload and 5 a stall. Settings have to be in
// place before the call. The Wait cases need neither server nor fixture.
constexpr const char *kUser = "gw-user";
constexpr const char *kPassword = "upload-pass-1618";
constexpr const char *kToken = "908172";
constexpr const char *kDevice = "GW0001";

struct WaitCase {
  long suggested_ms;
  long seconds;
  long microseconds;
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.suggested_ms << " ms"; }

class Wait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Wait, FollowsTheSuggestionUpToTwoSeconds) {
  const WaitCase &c = GetParam();
  const timeval wait = cloudlink::upload_wait(c.suggested_ms);
  EXPECT_EQ(wait.tv_sec, c.seconds);
  EXPECT_EQ(wait.tv_usec, c.microseconds);
}

// Below 2000 ms the suggestion is split into seconds and microseconds: 1999 becomes 1 s and 999 *
// 1000 = 999000 us. From 2000 ms up, and for -1, the wait is exactly one second, so 1999 waits
// longer than 2000. Zero stays zero and does not fall into the one-second case.
INSTANTIATE_TEST_SUITE_P(Upload, Wait,
                         ::testing::Values(WaitCase{-1, 1, 0}, WaitCase{0, 0, 0}, WaitCase{250, 0, 250000},
                                           WaitCase{1000, 1, 0}, WaitCase{1500, 1, 500000},
                                           WaitCase{1999, 1, 999000}, WaitCase{2000, 1, 0},
                                           WaitCase{2500, 1, 0}, WaitCase{86400000, 1, 0}));

// The fixed seed yields the same bytes on every run, so a failure can be repeated. Each draw is
// cut down to one char, which lets zero bytes and line breaks occur in the content.
std::string random_bytes(std::size_t size) {
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (auto &b : bytes) b = static_cast<char>(random());
  return bytes;
}

class Upload : public ::testing::Test {
 protected:
  Outcome upload(const std::string &file, const std::string &url) {
    // The call writes its response into buffer_, which must hold CLOUDLINK_RESPONSE_SIZE bytes.
    // The c_str() pointers stay valid because both strings outlive the captured call.
    return captured([&] { return upload_file(file.c_str(), kDevice, url.c_str(), buffer_.data()); });
  }
  // Reads up to the first zero byte; the buffer starts out all zeros, so text() is empty until
  // something is written.
  std::string text() const { return buffer_.data(); }

  // Declared ahead of the two ScopedSettings, so it is constructed before them and destroyed after
  // them. Moving it below them would reverse that nesting.
  testing_support::CleanSettings clean_settings_;
  ScopedSetting credential_{cloudlink::kHttpCredential, std::string(kUser) + ":" + kPassword};
  ScopedSetting token_{cloudlink::kUploadToken, std::string(kToken)};
  TempDir dir_;
  std::vector<char> buffer_ = std::vector<char>(CLOUDLINK_RESPONSE_SIZE, 0);
};

using upload_test::expect_progress;
using upload_test::parse_form;

TEST_F(Upload, FormReachesADigestServer) {
  Lighttpd server(kUser, kPassword);
  // 3 MiB plus 17 is 3145745 bytes, a size that is no multiple of a power-of-two buffer, so the
  // last read of the file is a partial one.
  const std::string content = random_bytes(3 * 1024 * 1024 + 17);
  const std::string file = dir_.write("firmware.bin", content);
  Outcome o = upload(file, server.url());
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(text(), kLighttpdBody);
  expect_progress(o.out);
  // Neither secret may show up in what the upload prints, although both are sent or used during
  // it.
  EXPECT_EQ(o.out.find(kToken), std::string::npos);
  EXPECT_EQ(o.out.find(kPassword), std::string::npos);
  EXPECT_EQ(o.err.find(kPassword), std::string::npos);

  EXPECT_EQ(server.content_type().rfind("multipart/form-data; boundary=", 0), 0u) << server.content_type();
  const auto parts = parse_form(server.body());
  // Fatal on a mismatch, because the checks below index parts 0 to 4.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].name, "filename");
  EXPECT_EQ(parts[0].content.size(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not megabytes of
  // binary data.
  EXPECT_TRUE(parts[0].content == content) << "the file arrived changed";
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"type", "application/octet-stream"}, {"token", kToken}, {"deviceId", kDevice}, {"submit", "upload"}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The file is part 0, so field i is found in part i + 1: the token, fields[1], is parts[2].
    // The order of the fields is checked along with their values.
    EXPECT_EQ(parts[i + 1].name, fields[i].first);
    EXPECT_EQ(parts[i + 1].content, fields[i].second);
  }
  // One rejected probe, then the form once.
  ASSERT_TRUE(poll_until([&] { return server.access_log().find("POST 200") != std::string::npos; }, 5000ms))
      << server.access_log();
  // Exact equality also rules out a second probe or a repeated form; the poll above only makes
  // sure the final line has reached the log.
  EXPECT_EQ(server.access_log(), "POST 401\nPOST 200\n");
}

TEST_F(Upload, ProbeGoesOutEmptyAndNoExpectHeader) {
  HttpServer server;
  const std::string file = dir_.write("small.bin", random_bytes(200000));
  Outcome o = upload(file, server.url("/digest/json"));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(text(), kJsonBody);
  auto requests = server.requests();
  // The form's boundaries, part headers and other fields come on top of the 200000 file bytes,
  // hence greater than and not equal.
  EXPECT_GT(expect_digest_passes(requests, kUser).body.size(), 200000u);
  for (const auto &request : requests) {
    // The streamed dereference is evaluated only when the check fails, which is when the header is
    // present.
    EXPECT_FALSE(request.header("Expect")) << *request.header("Expect");
  }
}

TEST_F(Upload, TrustsTheConfiguredAuthorities) {
  Lighttpd server(kUser, kPassword, true);
  ScopedSetting ca(cloudlink::kCaFile, server.certificate());
  const std::string file = dir_.write("data.bin", "payload");
  Outcome o = upload(file, server.url());
  EXPECT_EQ(o.result, 0) << o.out;
  EXPECT_EQ(text(), kLighttpdBody);
  // at() throws on a form without parts, which ends the test as a failure, where operator[] would
  // read out of bounds.
  EXPECT_EQ(parse_form(server.body()).at(0).content, "payload");
}

struct Failure {
  const char *name;
  const char *path;  // on the fixture; nullptr: a port where nothing listens
  bool file_exists;
  // 0 when no HTTP status was received, as with a missing file or a refused connection.
  int status;
  bool transfer;  // false: refused before the transfer, with no progress lines
};

void PrintTo(const Failure &c, std::ostream *os) { *os << c.name; }

class UploadFailure : public Upload, public ::testing::WithParamInterface<Failure> {};

TEST_P(UploadFailure, ReportsFailure) {
  const Failure &c = GetParam();
  // Started for every case, even when the URL points elsewhere, so that its request list can prove
  // nothing was sent.
  HttpServer server;
  const std::string url =
      c.path ? server.url(c.path) : "http://127.0.0.1:" + std::to_string(free_port()) + "/json";
  const std::string file = c.file_exists ? dir_.write("data.bin", "payload") : dir_.file("no-such-file");
  Outcome o = upload(file, url);
  EXPECT_EQ(o.result, 4);
  if (c.transfer) {
    expect_progress(o.out);
  } else {
    EXPECT_EQ(o.out.find("perform!"), std::string::npos) << o.out;
    EXPECT_TRUE(server.requests().empty());
  }
  const std::string prefix = "HTTP Request failure status code:" + std::to_string(c.status) + " error:";
  const std::size_t at = o.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << o.out;
  const std::string suffix = " url:" + url + " params:" + file + " \n";
  // The URL and file must end the output, so no progress line may follow the failure line.
  EXPECT_EQ(o.out.substr(o.out.size() - suffix.size()), suffix);
  // libcurl's description of what went wrong, except for a plain status.
  EXPECT_EQ(o.out.size() - suffix.size() - at - prefix.size() > 0, c.status == 0) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Upload, UploadFailure,
                         ::testing::Values(Failure{"MissingFile", "/json", false, 0, false},
                                           Failure{"NotFound", "/missing", true, 404, true},
                                           Failure{"RefusedConnection", nullptr, true, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Upload, StalledServerTimesOut) {
  HttpServer server;
  // Two seconds keeps the test short; the bounds on the elapsed time below are built around this
  // value.
  ScopedSetting stall(cloudlink::kUploadStall, std::string("2"));
  const std::string file = dir_.write("data.bin", "payload");
  const std::string url = server.url("/silent");
  const auto start = std::chrono::steady_clock::now();
  Outcome o = upload(file, url);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.result, 5);
  expect_progress(o.out);
  const std::string line = "HTTP Request timeout url: " + url + " params:" + file + " \n";
  // The min keeps the subtraction from wrapping when the output is shorter than the expected line;
  // the comparison then fails with a readable message.
  EXPECT_EQ(o.out.substr(o.out.size() - std::min(o.out.size(), line.size())), line);
  // The lower bound shows that the stall limit was waited out and the upload did not fail early;
  // it leaves 100 ms of tolerance.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);
}

struct Refusal {
  const char *name;
  std::optional<std::string> token;
  std::optional<std::string> stall;
  bool null_argument;
  // The text expected directly after "upload_file: refused: ", as a prefix of the full reason.
  const char *reason;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class UploadRefusal : public Upload, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UploadRefusal, MakesNoRequest) {
  const Refusal &c = GetParam();
  HttpServer server;
  // Applied after the fixture's own token and undone before it, so each case decides what
  // upload_file sees.
  ScopedSetting token(cloudlink::kUploadToken, c.token);
  ScopedSetting stall(cloudlink::kUploadStall, c.stall);
  const std::string file = dir_.write("data.bin", "payload");
  const std::string url = server.url("/json");
  Capture capture;
  const int result = c.null_argument ? upload_file(file.c_str(), nullptr, url.c_str(), buffer_.data())
                                     : upload_file(file.c_str(), kDevice, url.c_str(), buffer_.data());
  EXPECT_EQ(result, 4);
  EXPECT_EQ(capture.out(), "");
  EXPECT_NE(capture.err().find(std::string("upload_file: refused: ") + c.reason), std::string::npos)
      << capture.err();
  if (c.token) {
    // The rejected value itself must not be echoed; the message names the setting instead.
    EXPECT_EQ(capture.err().find(*c.token), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

// The accepted token has six digits; the cases miss that by one digit either way or by one letter.
// Rows about the stall or the null argument carry a good token, so that only the tested input can
// cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Upload, UploadRefusal,
    ::testing::Values(Refusal{"NoToken", std::nullopt, std::nullopt, false, "CLOUDLINK_UPLOAD_TOKEN"},
                      Refusal{"ShortToken", std::string("90817"), std::nullopt, false, "CLOUDLINK_UPLOAD_TOKEN"},
                      Refusal{"LongToken", std::string("9081723"), std::nullopt, false, "CLOUDLINK_UPLOAD_TOKEN"},
                      Refusal{"TokenNotDigits", std::string("90817a"), std::nullopt, false,
                              "CLOUDLINK_UPLOAD_TOKEN"},
                      Refusal{"StallZero", std::string(kToken), std::string("0"), false, "CLOUDLINK_UPLOAD_STALL_S"},
                      Refusal{"StallNotANumber", std::string(kToken), std::string("1m"), false,
                              "CLOUDLINK_UPLOAD_STALL_S"},
                      Refusal{"NullArgument", std::string(kToken), std::nullopt, true, "file_path, device_id"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Upload, NullResponseIsRefused) {
  HttpServer server;
  const std::string file = dir_.write("data.bin", "payload");
  const std::string url = server.url("/json");
  Capture capture;
  // With no buffer there is nowhere to put a response, so the call has to be turned down before
  // any request is made.
  EXPECT_EQ(upload_file(file.c_str(), kDevice, url.c_str(), nullptr), 4);
  EXPECT_NE(capture.err().find("upload_file: refused: "), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
