// The JSON requests and the upload between two test hosts, over each
// condition of the wire: the gateway in one network namespace, lighttpd and
// the recording server in the other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudlink.h"
#include "http_server.h"
#include "lighttpd.h"
#include "network_case.h"
#include "process.h"
#include "settings_env.h"

namespace {

using namespace network_test;
using testing_support::HttpServer;
using testing_support::Lighttpd;
using testing_support::ScopedSetting;

constexpr const char *kUser = "gw-user";
constexpr const char *kPassword = "wire-pass-2718";
constexpr const char *kParams = R"({"gwID":"GW0001"})";
// A request that meets a partition ends at the transfer's time-out.
constexpr auto kRequestTimeout = 20s;

class NetworkJson : public ::testing::TestWithParam<Condition> {};

// The row's right result: the body within the time-out on a shaped wire; 5
// after the 20 s time-out when the partition began before the request.
TEST_P(NetworkJson, ServerInfoGivesTheRightResult) {
  const Condition &c = GetParam();
  auto net = network(c);
  auto server = net->on_server([] { return std::make_unique<HttpServer>(TestNetwork::kServerAddress); });
  ScopedSetting credential(cloudlink::kHttpCredential, std::string(kUser) + ":" + kPassword);
  const std::string url = server->url("/json");
  std::vector<char> response(65537, 0);
  std::string params = kParams;
  if (c.partition > 0s) net->set_partition(true);
  const auto start = Clock::now();
  const int result = net->on_gateway([&] { return getserver_info(url.c_str(), params.data(), response.data()); });
  const auto took = Clock::now() - start;
  std::printf("[%s] getserver_info: %d after %.3f s\n", c.name, result, seconds(took));
  if (c.partition > 0s) {
    EXPECT_EQ(result, 5);
    EXPECT_GE(took, kRequestTimeout - 100ms);
    EXPECT_LT(took, kRequestTimeout + 5s);
    EXPECT_TRUE(server->requests().empty());
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(response.data(), testing_support::kJsonBody);
    EXPECT_LT(took, kRequestTimeout);
  }
}

INSTANTIATE_TEST_SUITE_P(Network, NetworkJson,
                         ::testing::ValuesIn(rows([](const Condition &c) { return !c.slow; })), row_name);
// No row of it in the slow build.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NetworkJson);

struct Upload {
  int result;
  Clock::duration took;
  Clock::time_point end;
};

// The upload of `content` to lighttpd on the server; `during` runs on the
// test's thread while the upload is under way.
Upload upload(TestNetwork &net, const Lighttpd &server, const std::string &content,
              const std::function<void()> &during = [] {}) {
  testing_support::TempDir dir;
  const std::string file = dir.write("upload.bin", content), url = server.url();
  std::vector<char> response(65537, 0);
  Upload outcome{-1, {}, {}};
  const auto start = Clock::now();
  std::thread uploader([&] {
    net.enter_gateway();
    outcome.result = upload_file(file.c_str(), "GW0001", url.c_str(), response.data());
    outcome.end = Clock::now();
    outcome.took = outcome.end - start;
  });
  during();
  uploader.join();
  return outcome;
}

class NetworkUpload : public ::testing::TestWithParam<Condition> {
 protected:
  testing_support::CleanSettings clean_settings_;
  ScopedSetting credential_{cloudlink::kHttpCredential, std::string(kUser) + ":" + kPassword};
  ScopedSetting token_{cloudlink::kUploadToken, std::string("908172")};
};

// A shaped wire carries the whole file (64 KiB: eight seconds at 64 kbit/s)
// and the result is 0; a partition in the middle of the transfer ends it
// with 5 from the stall guard, a few seconds after its setting.
TEST_P(NetworkUpload, GivesTheRightResult) {
  const Condition &c = GetParam();
  // The library's own guard (60 s) on a shaped wire: 64 kbit/s with its
  // two-second buffer makes TCP back off for longer than a few seconds.
  constexpr int kStall = 5;
  ScopedSetting stall(cloudlink::kUploadStall,
                      c.partition > 0s ? std::optional<std::string>(std::to_string(kStall)) : std::nullopt);
  auto net = network(c);
  auto server = net->on_server([] { return std::make_unique<Lighttpd>(kUser, kPassword, false, 0, TestNetwork::kServerAddress); });
  if (c.partition == 0s) {
    const std::string content = testing_support::pattern_body(64 * 1024);
    const Upload u = upload(*net, *server, content);
    std::printf("[%s] upload of 64 KiB: %d after %.3f s\n", c.name, u.result, seconds(u.took));
    EXPECT_EQ(u.result, 0);
    EXPECT_NE(server->body().find(content), std::string::npos) << "the file did not arrive whole";
    return;
  }
  // Large enough that the wire cannot carry it before the partition starts.
  const std::string content = testing_support::pattern_body(64 * 1024 * 1024);
  const long long before = net->gateway_sent_bytes();
  Clock::time_point cut{};
  const Upload u = upload(*net, *server, content, [&] {
    EXPECT_TRUE(testing_support::poll_until([&] { return net->gateway_sent_bytes() > before + 1024 * 1024; }, 20s))
        << "the upload never got going";
    net->set_partition(true);
    cut = Clock::now();
  });
  const auto after_cut = u.end - cut;
  std::printf("[%s] upload cut in flight: %d, %.3f s after the cut\n", c.name, u.result, seconds(after_cut));
  EXPECT_EQ(u.result, 5);
  EXPECT_GE(after_cut, std::chrono::seconds(kStall));
  EXPECT_LT(after_cut, std::chrono::seconds(kStall) + 15s);
}

INSTANTIATE_TEST_SUITE_P(Network, NetworkUpload,
                         ::testing::ValuesIn(rows([](const Condition &c) { return !c.slow; })), row_name);
// No row of it in the slow build.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NetworkUpload);

#if LINKS_SLOW_ROWS  // the slow build only
// 4 MiB at 64 kbit/s is nine minutes of a slow, moving upload, which the
// stall guard must never cut.
TEST(NetworkUploadSlow, FourMiBAt64kbitsIsNeverCut) {
  const Condition &c = testing_support::condition("Band64k");
  testing_support::CleanSettings clean;
  ScopedSetting credential(cloudlink::kHttpCredential, std::string(kUser) + ":" + kPassword);
  ScopedSetting token(cloudlink::kUploadToken, std::string("908172"));
  auto net = network(c);
  auto server = net->on_server([] { return std::make_unique<Lighttpd>(kUser, kPassword, false, 0, TestNetwork::kServerAddress); });
  const std::string content = testing_support::pattern_body(4 * 1024 * 1024);
  const Upload u = upload(*net, *server, content);
  std::printf("[%s] upload of 4 MiB: %d after %.1f s\n", c.name, u.result, seconds(u.took));
  EXPECT_EQ(u.result, 0);
  EXPECT_NE(server->body().find(content), std::string::npos) << "the file did not arrive whole";
  // The wire's rate bounds it from below: 4 MiB at 8,000 bytes a second.
  EXPECT_GE(u.took, 500s);
}
#endif

}  // namespace
