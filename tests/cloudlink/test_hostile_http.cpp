// Servers that a gateway must survive: bodies far beyond the response
// buffer, endless header lines, a server that drips, and upload peers that
// stop reading or never answer. Each ends with the documented result, no
// write past the response buffer and no wait past the time-outs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cloudlink.h"
#include "hostile_server.h"
#include "http_server.h"
#include "process.h"
#include "response_buffer.h"
#include "settings_env.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr std::size_t kBuffer = ResponseBuffer::kSize;
constexpr std::size_t kMiB = 1024 * 1024;

std::string head(const std::string &lines) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + lines + "\r\n";
}

std::string chunked(const std::string &body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 16384) {
    const std::string piece = body.substr(at, 16384);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string with_length(const std::string &body, const std::string &lines = "") {
  return head(lines + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// A header line of `size` bytes, CR LF included.
std::string header_line(const std::string &name, std::size_t size) {
  return name + ": " + std::string(size - name.size() - 4, 'h') + "\r\n";
}

// libcurl's words for a chunk that the sink refused.
const std::string kRefusedBody = "Failure writing output to destination";

struct HostileAnswer {
  const char *name;
  std::string answer;
  int result;
  int status;         // in the failure line; -1: no failure line
  std::string error;  // the start of the error text
};

void PrintTo(const HostileAnswer &c, std::ostream *os) { *os << c.name; }

class HostileJson : public ::testing::TestWithParam<HostileAnswer> {
 protected:
  testing_support::CleanSettings clean_settings_;
};

TEST_P(HostileJson, EndsWithTheDocumentedResult) {
  const HostileAnswer &c = GetParam();
  HostileServer server(answer(c.answer));
  const std::string url = server.url("/info");
  std::string params = R"({"gwid":"GW0001"})";
  ResponseBuffer buffer;
  Outcome o = captured([&] { return getserver_info(url.c_str(), params.data(), buffer.data()); });
  EXPECT_EQ(o.result, c.result) << o.out;
  EXPECT_TRUE(buffer.guard_intact()) << "written past the response buffer";
  EXPECT_EQ(buffer.bytes[kBuffer - 1], '\0');
  if (c.status >= 0) {
    const std::string line = "HTTP Request failure status code:" + std::to_string(c.status) + " error:";
    const std::size_t at = o.out.find(line);
    ASSERT_NE(at, std::string::npos) << o.out;
    EXPECT_EQ(o.out.compare(at + line.size(), c.error.size(), c.error), 0) << o.out;
    EXPECT_NE(o.out.find(" url:" + url + " params:" + params + " \n", at), std::string::npos) << o.out;
  } else {
    EXPECT_EQ(o.out.find("HTTP Request failure"), std::string::npos) << o.out;
    EXPECT_EQ(buffer.text(), kJsonBody);
  }
  if (c.error == kRefusedBody) {
    EXPECT_EQ(buffer.first_int(), 1) << "the sink's mark of a refused body";
  }
  EXPECT_LT(o.took, 15s);
}

const std::string kMiBBody = pattern_body(kMiB);

INSTANTIATE_TEST_SUITE_P(
    JsonRequests, HostileJson,
    ::testing::Values(
        // The sink takes at most 65,536 bytes in all; the rest is refused.
        HostileAnswer{"MiBBodyWithLength", with_length(kMiBBody), 4, 200, kRefusedBody},
        HostileAnswer{"MiBBodyChunked", head("Transfer-Encoding: chunked\r\n") + chunked(kMiBBody), 4, 200,
                      kRefusedBody},
        HostileAnswer{"MiBBodyUntilClose", head("Connection: close\r\n") + kMiBBody, 4, 200,
                      kRefusedBody},
        // libcurl takes a header line of up to 100 KiB, less one byte; a
        // longer one ends the transfer with CURLE_OUT_OF_MEMORY.
        HostileAnswer{"HeaderLineAtTheLimit", with_length(kJsonBody, header_line("X-Big", 100 * 1024 - 1)), 0, -1,
                      ""},
        HostileAnswer{"HeaderLineOfHundredKiB", with_length(kJsonBody, header_line("X-Big", 100 * 1024)), 4, 200,
                      "Out of memory"},
        HostileAnswer{"HeaderLineOfMiB", with_length(kJsonBody, header_line("X-Big", kMiB)), 4, 200,
                      "Out of memory"},
        // Lines that each pass but together exceed libcurl's 300 KiB.
        HostileAnswer{"HeaderLinesBeyondTheTotal",
                      with_length(kJsonBody, header_line("X-A", 90 * 1024) + header_line("X-B", 90 * 1024) +
                                                 header_line("X-C", 90 * 1024) + header_line("X-D", 90 * 1024)),
                      4, 200, "Too large response headers"}),
    [](const auto &info) { return std::string(info.param.name); });

// One byte a second keeps the connection alive but cannot stretch the
// request past its 20-second time-out; the bytes that came stay.
TEST(HostileJsonDrip, TimesOutAfterTwentySeconds) {
  HttpServer server;
  ScopedSetting no_credential(cloudlink::kHttpCredential, std::nullopt);
  const std::string url = server.url("/drip");
  std::string params = R"({"gwid":"GW0001"})";
  ResponseBuffer buffer;
  Outcome o = captured([&] { return getserver_info(url.c_str(), params.data(), buffer.data()); });
  EXPECT_EQ(o.result, 5);
  EXPECT_NE(o.out.find("HTTP Request timeout url: " + url + " params:" + params + " \n"), std::string::npos)
      << o.out;
  EXPECT_GE(o.took, 19900ms);
  EXPECT_LT(o.took, 25s);
  EXPECT_FALSE(buffer.text().empty());
  EXPECT_LT(buffer.text().size(), 64u);
  EXPECT_EQ(buffer.text().find_first_not_of('d'), std::string::npos) << buffer.text();
  EXPECT_TRUE(buffer.guard_intact());
}

// Bodies of zero bytes: the response sink measures the text it holds, so
// they never fill it. The transfer counts every body byte of each response
// instead, the body of a 401 that libcurl discards included.
enum class Body { EndlessZeros, EndlessZeroChunks, ZerosAtTheLimit, TextAtTheLimit, Empty };

struct Answer {
  std::string head;  // status line and header lines, without the blank line
  Body body;
};

// Sends `answer`; false when the peer is gone.
bool send_answer(int fd, const Answer &answer) {
  const std::string limit(65536, '\0');
  switch (answer.body) {
    case Body::EndlessZeros: {
      if (!send_all_bytes(fd, answer.head + "\r\n")) return false;
      const std::string zeros(65536, '\0');
      while (send_all_bytes(fd, zeros)) {
      }
      return false;
    }
    case Body::EndlessZeroChunks: {
      if (!send_all_bytes(fd, answer.head + "Transfer-Encoding: chunked\r\n\r\n")) return false;
      const std::string chunk = "4000\r\n" + std::string(0x4000, '\0') + "\r\n";
      while (send_all_bytes(fd, chunk)) {
      }
      return false;
    }
    case Body::ZerosAtTheLimit:
      return send_all_bytes(fd, answer.head + "Content-Length: 65536\r\n\r\n" + limit);
    case Body::TextAtTheLimit:
      return send_all_bytes(fd, answer.head + "Content-Length: 65536\r\n\r\n" + pattern_body(65536));
    case Body::Empty:
      return send_all_bytes(fd, answer.head + "Content-Length: 0\r\n\r\n");
  }
  return false;
}

// Answers a request without an Authorization line with `probe`, one with
// it with `authorised`, on the same connection as long as it lasts.
HostileServer::Part digest_exchange(Answer probe, Answer authorised) {
  return [probe = std::move(probe), authorised = std::move(authorised)](int fd) {
    for (;;) {
      std::string request = read_request(fd);
      if (request.empty()) return;
      std::transform(request.begin(), request.end(), request.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!send_answer(fd, request.find("\r\nauthorization:") == std::string::npos ? probe : authorised)) return;
    }
  };
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
const std::string kChallenge =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"fixture\", nonce=\"0123456789abcdef\", "
    "qop=\"auth\", algorithm=MD5\r\n";

enum class Call { ServerInfo, SendHttp, FileInfo, Upload };

struct BodyCase {
  const char *name;
  Answer probe;       // also the only answer when no credential is set
  Answer authorised;
  bool credential;
  int result;
  int status;  // in the failure line
};

void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

struct CallCase {
  const char *name;
  Call call;
};

void PrintTo(const CallCase &c, std::ostream *os) { *os << c.name; }

class BodyBound : public ::testing::TestWithParam<std::tuple<CallCase, BodyCase>> {
 protected:
  testing_support::CleanSettings clean_settings_;
  ScopedSetting token_{cloudlink::kUploadToken, std::string("908172")};
  TempDir dir_;
};

TEST_P(BodyBound, EachResponseEndsAtTheLimit) {
  const CallCase &call = std::get<0>(GetParam());
  const BodyCase &c = std::get<1>(GetParam());
  ScopedSetting credential(cloudlink::kHttpCredential,
                           c.credential ? std::optional<std::string>("gw-user:bound-pass-1732") : std::nullopt);
  HostileServer server(digest_exchange(c.probe, c.authorised));
  ScopedSetting base(cloudlink::kResourceBaseUrl, server.url("/"));
  const std::string url = server.url("/info");
  const std::string file = dir_.write("data.bin", "payload");
  std::string params = R"({"gwid":"GW0001"})";
  ResponseBuffer buffer;
  Outcome o = captured([&] {
    switch (call.call) {
      case Call::ServerInfo: return getserver_info(url.c_str(), params.data(), buffer.data());
      case Call::SendHttp: return send_http(url.c_str(), params.data(), buffer.data(), nullptr, 2, 0);
      case Call::FileInfo: return getdevice_fileinfo("info", params.data(), buffer.data());
      case Call::Upload: return upload_file(file.c_str(), "GW0001", url.c_str(), buffer.data());
    }
    return -1;
  });
  EXPECT_EQ(o.result, c.result) << o.out;
  EXPECT_LT(o.took, 5s);
  EXPECT_TRUE(buffer.guard_intact()) << "written past the response buffer";
  EXPECT_EQ(buffer.bytes[kBuffer - 1], '\0');
  if (c.result == 0) {
    EXPECT_EQ(o.out.find("HTTP Request failure"), std::string::npos) << o.out;
    const std::string expected = c.authorised.body == Body::TextAtTheLimit ? pattern_body(65536) : "";
    EXPECT_TRUE(buffer.text() == expected) << buffer.text().size() << " bytes";
  } else {
    EXPECT_EQ(buffer.first_int(), 1) << "the sink's mark of a refused body";
    const std::string line =
        "HTTP Request failure status code:" + std::to_string(c.status) + " error:" + kRefusedBody + " url:";
    EXPECT_NE(o.out.find(line), std::string::npos) << o.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BodyBound,
    ::testing::Combine(
        ::testing::Values(CallCase{"getserver_info", Call::ServerInfo}, CallCase{"send_http", Call::SendHttp},
                          CallCase{"getdevice_fileinfo", Call::FileInfo}, CallCase{"upload_file", Call::Upload}),
        ::testing::Values(
            BodyCase{"EndlessZerosUntilClose", {kOk + "Connection: close\r\n", Body::EndlessZeros}, {}, false, 4, 200},
            BodyCase{"EndlessZerosOfHugeLength", {kOk + "Content-Length: 1000000000000\r\n", Body::EndlessZeros}, {},
                     false, 4, 200},
            BodyCase{"EndlessZeroChunks", {kOk, Body::EndlessZeroChunks}, {}, false, 4, 200},
            BodyCase{"ProbeWithEndlessZeros",
                     {kChallenge + "Content-Length: 1000000000000\r\n", Body::EndlessZeros},
                     {kOk, Body::Empty},
                     true,
                     4,
                     401},
            BodyCase{"ProbeWithEndlessZeroChunks", {kChallenge, Body::EndlessZeroChunks}, {kOk, Body::Empty}, true, 4,
                     401},
            // Each response has the whole limit: together they may pass it.
            BodyCase{"ZerosAtTheLimit", {kOk, Body::ZerosAtTheLimit}, {}, false, 0, 0},
            BodyCase{"ProbeAndAnswerAtTheLimit",
                     {kChallenge, Body::ZerosAtTheLimit},
                     {kOk, Body::TextAtTheLimit},
                     true,
                     0,
                     0})),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Uploads that stall: no byte moves for CLOUDLINK_UPLOAD_STALL_S seconds.
class HostileUpload : public ::testing::Test {
 protected:
  void expect_stall_time_out(const std::string &file, const std::string &url) {
    ResponseBuffer buffer;
    Outcome o = captured([&] { return upload_file(file.c_str(), "GW0001", url.c_str(), buffer.data()); });
    EXPECT_EQ(o.result, 5);
    const std::string line = "HTTP Request timeout url: " + url + " params:" + file + " \n";
    ASSERT_GE(o.out.size(), line.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - line.size()), line);
    EXPECT_EQ(o.out.find("HTTP Request failure"), std::string::npos) << o.out;
    EXPECT_GE(o.took, 1900ms);
    EXPECT_LT(o.took, 15s);
    EXPECT_TRUE(buffer.guard_intact());
  }

  testing_support::CleanSettings clean_settings_;
  ScopedSetting token_{cloudlink::kUploadToken, std::string("908172")};
  ScopedSetting stall_{cloudlink::kUploadStall, std::string("2")};
  TempDir dir_;
};

// The server takes the connection and reads nothing: once the socket
// buffers are full the form stops moving.
TEST_F(HostileUpload, ServerThatNeverReads) {
  // No credential: the form goes out at once, with no Digest probe first.
  ScopedSetting no_credential(cloudlink::kHttpCredential, std::nullopt);
  HostileServer server(never_read(), "127.0.0.1", 4096);
  const std::string file = dir_.write("big.bin", pattern_body(16 * kMiB));
  expect_stall_time_out(file, server.url("/upload"));
  EXPECT_EQ(server.connections(), 1);
}

// The server answers the Digest probe, reads the whole form and then stays
// silent.
TEST_F(HostileUpload, ServerThatNeverAnswers) {
  ScopedSetting credential(cloudlink::kHttpCredential, std::string("gw-user:upload-pass-1618"));
  HttpServer server;
  const std::string file = dir_.write("data.bin", pattern_body(300000));
  expect_stall_time_out(file, server.url("/digest/silent"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GT(requests[1].body.size(), 300000u);
}

}  // namespace
