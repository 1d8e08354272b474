// The JSON requests against real servers on loopback: the recording fixture
// for the exact request and the answers, lighttpd for real Digest checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker.h"
#include "cloudlink.h"
#include "http_checks.h"
#include "http_server.h"
#include "lighttpd.h"
#include "process.h"
#include "settings_env.h"

namespace {

using namespace testing_support;

// Requests must carry this text byte for byte, and the printed lines repeat it. It is 33
// characters long, which is the value Content-Length must show.
constexpr const char *kParams = R"({"gwid":"GW0001","version":"1.2"})";
constexpr const char *kUser = "gw-user";
constexpr const char *kPassword = "digest-pass-2718";

// Builds the two lines a call prints before its request goes out. With kParams the second one
// reads "params length:33". Refused calls print neither, so tests compare with an empty string
// there.
std::string params_lines() {
  return std::string("params:") + kParams + "\nparams length:" + std::to_string(std::strlen(kParams)) + "\n";
}

// A status of 0 means that no HTTP response came. An empty `error` means the transfer itself
// raised no error, as with a plain 404. `url` is whatever the call prints: the full URL, or only
// the resource path for getdevice_fileinfo. The blank before the newline is part of the line.
std::string failure_line(int status, const std::string &error, const std::string &url) {
  return "HTTP Request failure status code:" + std::to_string(status) + " error:" + error + " url:" + url +
         " params:" + kParams + " \n";
}

// The header lines a request chose itself: what libcurl always adds left out.
std::vector<std::string> own_lines(const HttpRequest &request) {
  // Keeps the order in which the lines arrived, so comparing the result with a list checks order
  // and number as well as text. The prefixes are matched with their case.
  std::vector<std::string> lines;
  for (const auto &line : request.header_lines)
    if (line.rfind("Host:", 0) != 0 && line.rfind("Accept:", 0) != 0 && line.rfind("Content-Length:", 0) != 0)
      lines.push_back(line);
  return lines;
}

// Runs each call under capture against a recording server of its own, so the requests a test
// counts are those it made itself. Members are initialised in the order they are declared:
// params_text_ has to stay ahead of params_, which points into it.
class JsonRequests : public ::testing::Test {
 protected:
  Outcome server_info(const std::string &url) {
    return captured([&] { return getserver_info(url.c_str(), params_, response()); });
  }
  Outcome fileinfo(const char *path) {
    return captured([&] { return getdevice_fileinfo(path, params_, response()); });
  }
  char *response() { return buffer_.data(); }
  // Reads up to the first NUL. Bytes that lie behind it in the buffer do not show here;
  // MarkerEndsTheText looks at them through response().
  std::string text() const { return buffer_.data(); }

  testing_support::CleanSettings clean_settings_;
  std::string params_text_ = kParams;
  // The calls take the parameters as a mutable char pointer, so the constant is copied into a
  // string that owns writable storage. Resizing or reassigning params_text_ could leave this
  // pointer dangling.
  char *params_ = params_text_.data();
  // The size is the one the header promises to the library. Zero filling makes text() an empty
  // string as long as nothing has been written.
  std::vector<char> buffer_ = std::vector<char>(CLOUDLINK_RESPONSE_SIZE, 0);
  HttpServer server_;
};

TEST_F(JsonRequests, ServerInfoPostsTheBootRequest) {
  Outcome o = server_info(server_.url("/json"));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(text(), kJsonBody);
  EXPECT_EQ(o.out, params_lines());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/json");
  // The parentheses around the vector keep the macro from splitting its braced list at the commas.
  EXPECT_EQ(own_lines(requests[0]),
            (std::vector<std::string>{"cmd:deviceBoot", "Content-Type: application/json", "User-Agent: ktgw"}));
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(std::strlen(kParams)));
  EXPECT_EQ(requests[0].body, kParams);
}

struct CmdCase {
  const char *name;
  int cmd_kind;
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its messages
// instead of the members.
void PrintTo(const CmdCase &c, std::ostream *os) { *os << c.name; }

// JsonRequests already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base and make the class
// ambiguous.
class SendHttpCmd : public JsonRequests, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(SendHttpCmd, SendsTheHeaderLinesOfTheKind) {
  const CmdCase &c = GetParam();
  const std::string url = server_.url("/json");
  char reserved[] = "never read";
  // The 2 selects the kind of call that sends a request; SendHttpMakesNoRequestForOtherKinds
  // passes 1 and gets a failure. The filled reserved argument must change nothing.
  Outcome o = captured([&] { return send_http(url.c_str(), params_, response(), reserved, 2, c.cmd_kind); });
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(text(), kJsonBody);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(own_lines(requests[0]), c.lines);
  EXPECT_EQ(requests[0].body, kParams);
}

// Kinds 0 and 1 each add their own cmd line in front. 7 and -1 stand for values outside that pair:
// the request still goes out and succeeds, only without a cmd line.
INSTANTIATE_TEST_SUITE_P(
    SendHttp, SendHttpCmd,
    ::testing::Values(
        CmdCase{"DeviceBoot", 0, {"cmd:deviceBoot", "Content-Type: application/json", "User-Agent: ktgw"}},
        CmdCase{"ConnectionReset", 1, {"cmd:connectionReset", "Content-Type: application/json", "User-Agent: ktgw"}},
        CmdCase{"NoCmdLine", 7, {"Content-Type: application/json", "User-Agent: ktgw"}},
        CmdCase{"NegativeKind", -1, {"Content-Type: application/json", "User-Agent: ktgw"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The parameter lines are still printed, then the usual failure line with status 0 and no error
// text, since no transfer took place.
TEST_F(JsonRequests, SendHttpMakesNoRequestForOtherKinds) {
  const std::string url = server_.url("/json");
  Outcome o = captured([&] { return send_http(url.c_str(), params_, response(), nullptr, 1, 0); });
  EXPECT_EQ(o.result, 4);
  EXPECT_EQ(o.out, params_lines() + failure_line(0, "", url));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(JsonRequests, MarkerEndsTheText) {
  Outcome o = server_info(server_.url("/marker"));
  EXPECT_EQ(o.result, 0);
  // The text stops where the marker's first byte became a NUL. The pointer below skips the text
  // and that NUL, and finds the rest of the marker and what followed it still in the buffer.
  EXPECT_EQ(text(), kJsonBody);
  // Only the marker's first byte is overwritten.
  EXPECT_EQ(std::string(response() + std::strlen(kJsonBody) + 1), "\n0\r\nafter-marker");
}

TEST_F(JsonRequests, BodyInSeveralPiecesArrivesWhole) {
  Outcome o = server_info(server_.url("/pieces"));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(text().size(), 40000u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 40,000
  // characters.
  EXPECT_TRUE(text() == pattern_body(40000));
}

// The status is 200 because the header had arrived before the body was refused; the result is 4
// all the same. Callers therefore have to go by the result and not by the status.
TEST_F(JsonRequests, BodyBeyondTheBufferFails) {
  const std::string url = server_.url("/large");
  Outcome o = server_info(url);
  EXPECT_EQ(o.result, 4);
  const std::string prefix = params_lines() + "HTTP Request failure status code:200 error:";
  ASSERT_EQ(o.out.substr(0, prefix.size()), prefix);
  EXPECT_NE(o.out.find("url:" + url + " params:"), std::string::npos);
  // After a refused body the buffer starts with the integer 1 instead of text. memcpy reads it
  // without assuming that the char buffer is aligned for an int32_t.
  int32_t mark;
  std::memcpy(&mark, response(), sizeof mark);
  EXPECT_EQ(mark, 1);
}

TEST_F(JsonRequests, StatusOtherThan200Fails) {
  const std::string url = server_.url("/missing");
  Outcome o = server_info(url);
  EXPECT_EQ(o.result, 4);
  EXPECT_EQ(o.out, params_lines() + failure_line(404, "", url));
}

// The error text is libcurl's own description, so a refused connection
// reads differently from a TLS failure.
TEST_F(JsonRequests, ErrorTextTellsWhatWentWrong) {
  // Nothing is expected to listen on a free port, so the connection is refused and the status
  // stays 0.
  const std::string refused = "http://127.0.0.1:" + std::to_string(free_port()) + "/json";
  Outcome o = server_info(refused);
  EXPECT_EQ(o.result, 4);
  const std::string prefix = params_lines() + "HTTP Request failure status code:0 error:";
  ASSERT_EQ(o.out.substr(0, prefix.size()), prefix);
  // Leaving out the first letter matches both "Connect" and "connect", whichever way libcurl words
  // the message.
  EXPECT_NE(o.out.find("onnect"), std::string::npos) << o.out;

  // TLS spoken to a plain HTTP server that answers what it cannot parse.
  Lighttpd plain(kUser, kPassword);
  std::string tls = plain.url();
  tls.replace(0, 4, "https");
  Outcome t = server_info(tls);
  EXPECT_EQ(t.result, 4);
  EXPECT_NE(t.out.find("SSL"), std::string::npos) << t.out;
}

// Both calls return 4 but by different ways. An empty body never reaches the sink, so the transfer
// succeeds and no failure line is printed; a body with content breaks the transfer off and does
// print one.
TEST_F(JsonRequests, NullResponseBufferFails) {
  const std::string empty = server_.url("/empty");
  Outcome o = captured([&] { return getserver_info(empty.c_str(), params_, nullptr); });
  EXPECT_EQ(o.result, 4);
  EXPECT_EQ(o.out, params_lines());
  // A body with nowhere to go is refused by the sink.
  const std::string json = server_.url("/json");
  Outcome b = captured([&] { return getserver_info(json.c_str(), params_, nullptr); });
  EXPECT_EQ(b.result, 4);
  const std::string prefix = params_lines() + "HTTP Request failure status code:200 error:";
  EXPECT_EQ(b.out.substr(0, prefix.size()), prefix);
}

TEST_F(JsonRequests, MissingTextsAreRefused) {
  const std::string url = server_.url("/json");
  // With the base URL set, the getdevice_fileinfo calls can only be refused for the null argument,
  // not for a missing setting.
  ScopedSetting base(cloudlink::kResourceBaseUrl, server_.url("/"));
  const Outcome outcomes[] = {
      captured([&] { return getserver_info(nullptr, params_, response()); }),
      captured([&] { return getserver_info(url.c_str(), nullptr, response()); }),
      captured([&] { return send_http(nullptr, params_, response(), nullptr, 2, 0); }),
      captured([&] { return send_http(url.c_str(), nullptr, response(), nullptr, 2, 0); }),
      captured([&] { return getdevice_fileinfo(nullptr, params_, response()); }),
      captured([&] { return getdevice_fileinfo("json", nullptr, response()); }),
  };
  for (const auto &o : outcomes) {
    EXPECT_EQ(o.result, 4);
    // The refusal comes before the parameter lines, so standard output stays empty and the reason
    // is on standard error alone.
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("refused: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("is missing (null)"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(JsonRequests, FileInfoPostsToTheResourcePath) {
  ScopedSetting base(cloudlink::kResourceBaseUrl, server_.url("/"));
  Outcome o = fileinfo("json");
  EXPECT_EQ(o.result, 0);
  // Unlike getserver_info, this call also prints the body it received.
  EXPECT_EQ(o.out, params_lines() + "response = " + kJsonBody + "\n");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/json");
  EXPECT_EQ(own_lines(requests[0]),
            (std::vector<std::string>{"Content-Type: application/json", "User-Agent: curl/7.38.0"}));
  EXPECT_EQ(requests[0].body, kParams);
}

// The lines name the resource path alone, not the full URL.
TEST_F(JsonRequests, FileInfoFailureShowsThePath) {
  ScopedSetting base(cloudlink::kResourceBaseUrl, server_.url("/"));
  Outcome o = fileinfo("info/list");
  EXPECT_EQ(o.result, 4);
  EXPECT_EQ(o.out, params_lines() + failure_line(404, "", "info/list"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/info/list");
}

TEST_F(JsonRequests, FileInfoTimesOut) {
  ScopedSetting base(cloudlink::kResourceBaseUrl, server_.url("/"));
  const auto start = std::chrono::steady_clock::now();
  Outcome o = fileinfo("silent");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.result, 5);
  EXPECT_EQ(o.out, params_lines() + "HTTP Request timeout url: silent params:" + kParams + " \n");
  // The request's limit is 20 seconds. The lower bound leaves 100 ms for timer granularity, the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(19900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// The base URL and the path must fit 1,023 characters; a cut URL would
// name another resource.
TEST_F(JsonRequests, FileInfoRefusesWhatCannotGoOut) {
  const std::string base = server_.url("/");
  {
    // The inner block ends this setting before the base URL is set for the cases below.
    ScopedSetting unset(cloudlink::kResourceBaseUrl, std::nullopt);
    Outcome o = fileinfo("json");
    EXPECT_EQ(o.result, 4);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("CLOUDLINK_RESOURCE_BASE_URL is not set"), std::string::npos) << o.err;
  }
  ScopedSetting set(cloudlink::kResourceBaseUrl, base);
  // One character too many: with a base of 23 characters the path has 1,001, which makes 1,024
  // together. The path of 1,000 further down makes exactly 1,023 and goes out.
  const std::string too_long(1024 - base.size(), 'p');
  Outcome o = fileinfo(too_long.c_str());
  EXPECT_EQ(o.result, 4);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("does not fit"), std::string::npos) << o.err;
  EXPECT_TRUE(server_.requests().empty());

  const std::string longest(1023 - base.size(), 'p');
  // A refusal returns 4 as well, so the result alone proves nothing here; the recorded request
  // shows that the URL went out uncut.
  EXPECT_EQ(fileinfo(longest.c_str()).result, 4);  // the fixture's 404
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/" + longest);
}

// libcurl probes with an empty POST and repeats it with the body once it
// has the challenge; the password itself never goes out or into the output.
TEST_F(JsonRequests, DigestTakesTwoPasses) {
  ScopedSetting credential(cloudlink::kHttpCredential, std::string(kUser) + ":" + kPassword);
  Outcome o = server_info(server_.url("/digest/json"));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(text(), kJsonBody);
  auto requests = server_.requests();
  const HttpRequest answered = expect_digest_passes(requests, kUser);
  EXPECT_EQ(answered.body, kParams);
  // Calling front() on an empty vector is undefined, so the test has to stop here if no line is
  // left.
  ASSERT_FALSE(own_lines(answered).empty());
  EXPECT_EQ(own_lines(answered).front(), "Authorization: " + answered.header("Authorization").value_or(""));
  for (const auto &request : requests)
    for (const auto &line : request.header_lines) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  EXPECT_EQ(o.out.find(kPassword), std::string::npos);
  EXPECT_EQ(o.err.find(kPassword), std::string::npos);
}

struct Credential {
  const char *name;
  std::optional<std::string> value;
  int result;
  int status;  // of the failure line; 0: no failure line
};

void PrintTo(const Credential &c, std::ostream *os) { *os << c.name; }

class RealDigest : public ::testing::TestWithParam<Credential> {};

TEST_P(RealDigest, ServerDecides) {
  const Credential &c = GetParam();
  // Each case starts its own server, which knows only this user and password. The outcome thus
  // depends on the credential the client is given.
  Lighttpd server(kUser, kPassword);
  ScopedSetting credential(cloudlink::kHttpCredential, c.value);
  ScopedSetting no_ca(cloudlink::kCaFile, std::nullopt);
  std::string params = kParams;
  std::vector<char> buffer(CLOUDLINK_RESPONSE_SIZE, 0);
  const std::string url = server.url();
  Capture capture;
  const int result = getserver_info(url.c_str(), params.data(), buffer.data());
  const std::string out = capture.out();
  EXPECT_EQ(result, c.result);
  if (c.status == 0) {
    EXPECT_EQ(out, params_lines());
    EXPECT_STREQ(buffer.data(), kLighttpdBody);
    // Checks the server's side too: the body must have survived the Digest exchange, not just the
    // answer.
    EXPECT_EQ(server.body(), kParams);
  } else {
    EXPECT_EQ(out, params_lines() + failure_line(c.status, "", url));
  }
  if (c.value) {
    // Takes what follows the first colon: in "gw-user:digest-pass-2718" the colon is at index 7,
    // so the search is for "digest-pass-2718". Wrong passwords must stay out of the output as
    // well.
    EXPECT_EQ(out.find(c.value->substr(c.value->find(':') + 1)), std::string::npos);
  }
}

// The two middle cases each get one half of the credential wrong, so the server has to check both
// user and password.
INSTANTIATE_TEST_SUITE_P(
    JsonRequests, RealDigest,
    ::testing::Values(Credential{"RightCredential", std::string(kUser) + ":" + kPassword, 0, 0},
                      Credential{"WrongPassword", std::string(kUser) + ":not-the-password", 4, 401},
                      Credential{"UnknownUser", std::string("someone:") + kPassword, 4, 401},
                      Credential{"NoCredential", std::nullopt, 4, 401}),
    [](const auto &info) { return std::string(info.param.name); });

// HTTPS peers are checked against the system's authorities, or against
// CLOUDLINK_CA_FILE when it is set.
TEST(JsonRequestsTls, TrustsTheConfiguredAuthorities) {
  Lighttpd server(kUser, kPassword, true);
  ScopedSetting credential(cloudlink::kHttpCredential, std::string(kUser) + ":" + kPassword);
  std::string params = kParams;
  const std::string url = server.url();
  // The setting lives for one call only, so the first request's choice of authority cannot carry
  // over to the second.
  auto request = [&](const std::optional<std::string> &ca_file, std::vector<char> &buffer) {
    ScopedSetting ca(cloudlink::kCaFile, ca_file);
    return captured([&] { return getserver_info(url.c_str(), params.data(), buffer.data()); });
  };
  std::vector<char> untrusted(CLOUDLINK_RESPONSE_SIZE, 0);
  // Without a configured file the system's authorities apply, and they do not vouch for the
  // fixture's certificate. The handshake fails before any HTTP answer, hence status 0.
  Outcome o = request(std::nullopt, untrusted);
  EXPECT_EQ(o.result, 4);
  EXPECT_NE(o.out.find("HTTP Request failure status code:0 error:SSL certificate problem"), std::string::npos)
      << o.out;
  std::vector<char> trusted(CLOUDLINK_RESPONSE_SIZE, 0);
  // The server's own certificate serves as the authority file. The fresh buffer makes sure that
  // the text checked comes from this call.
  Outcome t = request(server.certificate(), trusted);
  EXPECT_EQ(t.result, 0) << t.out;
  EXPECT_STREQ(trusted.data(), kLighttpdBody);
}

}  // namespace
