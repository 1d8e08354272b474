// Whole calls with one allocation made to fail, for every allocation the
// call makes in turn: libcurl's own (through curl_global_init_mem, set
// before anything else in this process) and the library's C++ ones
// (through this binary's operator new), counted only while the call runs.
// A run either sends the whole request and gives its real result, or gives
// 4; no run sends a request that lacks a part or a header line.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "cloudlink.h"
#include "http_server.h"
#include "process.h"

namespace {

std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
std::atomic<long> fail_at{0};

// True for the one allocation that is to fail.
bool fails_now() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  return ++allocations == fail_at.load(std::memory_order_relaxed);
}

void *counted_malloc(size_t size) { return fails_now() ? nullptr : std::malloc(size); }
void counted_free(void *p) { std::free(p); }
void *counted_realloc(void *p, size_t size) { return fails_now() ? nullptr : std::realloc(p, size); }
char *counted_strdup(const char *text) { return fails_now() ? nullptr : strdup(text); }
void *counted_calloc(size_t count, size_t size) { return fails_now() ? nullptr : std::calloc(count, size); }

void *counted_new(std::size_t size) {
  if (fails_now()) throw std::bad_alloc();
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void *operator new(std::size_t size) { return counted_new(size); }
void *operator new[](std::size_t size) { return counted_new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return fails_now() ? nullptr : std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return fails_now() ? nullptr : std::malloc(size ? size : 1);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace testing_support;

constexpr const char *kUser = "gw-user";
constexpr const char *kCredential = "gw-user:sweep-pass-1123";

// A request as the sweep compares it: what changes from one run to the
// next (the Digest response, the form's boundary) is left out.
std::string normalised(const HttpRequest &request) {
  std::string boundary;
  if (auto type = request.header("Content-Type")) {
    const std::size_t at = type->find("boundary=");
    if (at != std::string::npos) boundary = type->substr(at + 9);
  }
  auto replaced = [&](std::string text) {
    if (boundary.empty()) return text;
    for (std::size_t at = 0; (at = text.find(boundary, at)) != std::string::npos; at += 8)
      text.replace(at, boundary.size(), "BOUNDARY");
    return text;
  };
  std::string out = request.method + " " + request.target + "\n";
  for (const auto &line : request.header_lines) {
    if (line.rfind("Authorization:", 0) == 0)
      out += line.rfind(std::string("Authorization: Digest username=\"") + kUser + "\"", 0) == 0
                 ? "Authorization: Digest\n"
                 : "Authorization: ?\n";
    else
      out += replaced(line) + "\n";
  }
  return out + "\n" + replaced(request.body);
}

bool is_probe(const HttpRequest &request) { return request.body.empty() && !request.header("Authorization"); }

struct Run {
  int result;
  std::string out;
  std::string err;
  bool failed_one;  // an allocation was made to fail
};

// One call with the `n`th allocation failing (0: none).
Run run_with_failure(long n, const std::function<int()> &call) {
  Capture capture;
  allocations = 0;
  fail_at = n;
  armed = true;
  const int result = call();
  armed = false;
  return {result, capture.out(), capture.err(), n != 0 && allocations >= n};
}

// Sweeps every allocation of `call`; `accepted` holds the forms in which
// the request may reach the server with result 0.
void sweep(HttpServer &server, const std::function<int()> &call, const std::vector<std::string> &accepted_extra = {}) {
  const Run clean = run_with_failure(0, call);
  ASSERT_EQ(clean.result, 0) << clean.out << clean.err;
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  const std::string full = normalised(requests.back());
  std::vector<std::string> accepted = accepted_extra;
  accepted.push_back(full);
  std::size_t seen = requests.size();
  long n = 1;
  int failures = 0, successes = 0;
  for (;; ++n) {
    const Run run = run_with_failure(n, call);
    if (!run.failed_one) break;
    requests = server.requests();
    const std::vector<HttpRequest> fresh(requests.begin() + static_cast<long>(seen), requests.end());
    seen = requests.size();
    bool full_arrived = false;
    for (const auto &request : fresh) {
      if (is_probe(request)) continue;
      const std::string form = normalised(request);
      const bool known = std::find(accepted.begin(), accepted.end(), form) != accepted.end();
      EXPECT_TRUE(known) << "allocation " << n << " failed: the server received an incomplete request\n" << form;
      full_arrived = full_arrived || known;
    }
    if (run.result == 0) {
      ++successes;
      EXPECT_TRUE(full_arrived) << "allocation " << n << ": result 0 without the request";
    } else {
      ++failures;
      EXPECT_EQ(run.result, 4) << "allocation " << n;
      const bool reported = run.out.find("HTTP Request failure") != std::string::npos ||
                            run.out.find("headers is NUll!!!") != std::string::npos ||
                            run.out.find("couldn't init curl") != std::string::npos ||
                            run.err.find(": out of memory") != std::string::npos;
      EXPECT_TRUE(reported) << "allocation " << n << ": 4 without a line that tells\n" << run.out << run.err;
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%ld allocations swept: %d runs gave 4, %d gave 0\n", n - 1, failures, successes);
  if (!::testing::Test::HasFailure()) {
    EXPECT_GT(n, 20) << "too few allocations counted: the counting does not reach the library";
  }
}

class AllocationSweep : public ::testing::Test {
 protected:
  ScopedEnv credential_{"CLOUDLINK_HTTP_CREDENTIAL", std::string(kCredential)};
  ScopedEnv token_{"CLOUDLINK_UPLOAD_TOKEN", std::string("908172")};
  ScopedEnv no_ca_{"CLOUDLINK_CA_FILE", std::nullopt};
  ScopedEnv stall_{"CLOUDLINK_UPLOAD_STALL_S", std::nullopt};
  HttpServer server_;
  TempDir dir_;
  std::string params_text_ = R"({"gwid":"GW0001","version":"1.2"})";
  std::vector<char> buffer_ = std::vector<char>(CLOUDLINK_RESPONSE_SIZE, 0);
};

TEST_F(AllocationSweep, UploadFile) {
  const std::string file = dir_.write("firmware.bin", pattern_body(5000));
  const std::string url = server_.url("/digest/json");
  sweep(server_, [&] {
    std::fill(buffer_.begin(), buffer_.end(), 0);
    return upload_file(file.c_str(), "GW0001", url.c_str(), buffer_.data());
  });
}

TEST_F(AllocationSweep, GetServerInfo) {
  const std::string url = server_.url("/digest/json");
  sweep(server_, [&] {
    std::fill(buffer_.begin(), buffer_.end(), 0);
    return getserver_info(url.c_str(), params_text_.data(), buffer_.data());
  });
}

TEST_F(AllocationSweep, SendHttp) {
  const std::string url = server_.url("/digest/json");
  sweep(server_, [&] {
    std::fill(buffer_.begin(), buffer_.end(), 0);
    return send_http(url.c_str(), params_text_.data(), buffer_.data(), nullptr, 2, 1);
  });
}

// Without its header list the request goes out without its own lines, as
// it always has; that form is accepted too.
TEST_F(AllocationSweep, GetDeviceFileInfo) {
  ScopedEnv base("CLOUDLINK_RESOURCE_BASE_URL", server_.url("/digest/"));
  std::string bare;
  {
    HttpRequest request;
    request.method = "POST";
    request.target = "/digest/json";
    for (const std::string &line : {"Host: " + server_.url("").substr(7),
                                    std::string("Authorization: Digest username=\"") + kUser + "\"",
                                   std::string("Accept: */*"),
                                   "Content-Length: " + std::to_string(params_text_.size()),
                                   std::string("Content-Type: application/x-www-form-urlencoded")})
      request.header_lines.push_back(line);
    request.body = params_text_;
    bare = normalised(request);
  }
  sweep(
      server_,
      [&] {
        std::fill(buffer_.begin(), buffer_.end(), 0);
        return getdevice_fileinfo("json", params_text_.data(), buffer_.data());
      },
      {bare});
}

}  // namespace

int main(int argc, char **argv) {
  // Before any other use of libcurl in the process, or it keeps its own.
  if (curl_global_init_mem(CURL_GLOBAL_ALL, counted_malloc, counted_free, counted_realloc, counted_strdup,
                           counted_calloc) != CURLE_OK)
    return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
