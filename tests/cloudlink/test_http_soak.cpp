// Many HTTP requests and uploads in one host process: nothing accumulates.
// Descriptors and the resident set are compared here, leaks are found by
// LeakSanitizer in the sanitizer build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cloudlink.h"
#include "http_server.h"
#include "process.h"
#include "resources.h"
#include "settings_env.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LINKS_LEAK_CHECK 1
#endif

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Together with kRequestsPerRound this gives 50 * 10 = 500 requests and 50 uploads, so with two
// Digest passes each the server has to record 2 * (500 + 50) = 1100 requests.
constexpr int kRounds = 50;
constexpr int kRequestsPerRound = 10;

// Crosses from the child to the parent as one line of text, so a field added here has to be
// written and read at the same position in both streams of the test.
struct Figures {
  int requests = 0, uploads = 0, failures = 0, leaks = 0;
  int descriptors_first = 0, descriptors_last = 0;
  long resident_first = 0, resident_last = 0;
  long milliseconds = 0;
};

// Each round: ten server-info requests and one upload, all with Digest.
Figures soak(const HttpServer &server, const std::string &file) {
  Figures f;
  const std::string url = server.url("/digest/json");
  std::string params = R"({"gwid":"GW0001"})";
  std::vector<char> response(CLOUDLINK_RESPONSE_SIZE);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kRequestsPerRound; ++i, ++f.requests) {
      // Cleared before each call, or the body left by the previous one would satisfy the
      // comparison when a call returns 0 without writing anything.
      std::fill(response.begin(), response.end(), 0);
      // A wrong result and a wrong body count as one failure, and the loop goes on, so f.requests
      // counts attempts and not successes.
      if (getserver_info(url.c_str(), params.data(), response.data()) != 0 ||
          response.data() != std::string(kJsonBody))
        ++f.failures;
    }
    std::fill(response.begin(), response.end(), 0);
    if (upload_file(file.c_str(), "GW0001", url.c_str(), response.data()) != 0 ||
        response.data() != std::string(kJsonBody))
      ++f.failures;
    ++f.uploads;
    // The baseline is read after one whole round, so what the first request and upload set up once
    // and keep is already in it. The comparison then covers rounds 2 to 50.
    if (round == 1) {
      f.descriptors_first = open_descriptors();
      f.resident_first = static_cast<long>(resident_bytes());
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  f.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Read before the leak check, so that the check's own work is in neither these figures nor the
  // time.
  f.descriptors_last = open_descriptors();
  f.resident_last = static_cast<long>(resident_bytes());
#ifdef LINKS_LEAK_CHECK
  // Non-zero when leaks were found, without ending the process, so it is a flag and not a number
  // of leaks. Without LINKS_LEAK_CHECK the field stays 0.
  f.leaks = __lsan_do_recoverable_leak_check();
#endif
  return f;
}

TEST(HttpSoak, FiveHundredRequestsAndFiftyUploadsReleaseEverything) {
  HttpServer server;
  testing_support::CleanSettings clean;
  ScopedSetting credential(cloudlink::kHttpCredential, std::string("gw-user:soak-pass-1732"));
  ScopedSetting token(cloudlink::kUploadToken, std::string("908172"));
  TempDir dir;
  const std::string file = dir.write("data.bin", pattern_body(64 * 1024));
  const std::string figures = dir.file("figures");
  // The server records its requests in the parent, so the readings taken in the child are those of
  // the client side. The child's variables don't come back, hence the figures file.
  Child child([&] {
    const Figures f = soak(server, file);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child returns.
    std::ofstream(figures) << f.requests << ' ' << f.uploads << ' ' << f.failures << ' ' << f.leaks << ' '
                           << f.descriptors_first << ' ' << f.descriptors_last << ' ' << f.resident_first << ' '
                           << f.resident_last << ' ' << f.milliseconds << '\n';
    return 0;
  });
  ASSERT_EQ(child.wait(180s), 0);
  Figures f;
  // If the file is missing or short, the remaining fields are 0 and the expectations on the counts
  // below fail.
  std::ifstream(figures) >> f.requests >> f.uploads >> f.failures >> f.leaks >> f.descriptors_first >>
      f.descriptors_last >> f.resident_first >> f.resident_last >> f.milliseconds;
  std::printf("soak: %d requests, %d uploads in %ld ms; descriptors %d -> %d; resident %ld -> %ld KiB\n",
              f.requests, f.uploads, f.milliseconds, f.descriptors_first, f.descriptors_last,
              f.resident_first / 1024, f.resident_last / 1024);
  EXPECT_EQ(f.requests, kRounds * kRequestsPerRound);
  EXPECT_EQ(f.uploads, kRounds);
  EXPECT_EQ(f.failures, 0);
  EXPECT_EQ(f.leaks, 0) << "LeakSanitizer's report is on the child's standard error:\n"
                        << child.err().substr(child.err().size() > 20000 ? child.err().size() - 20000 : 0);
  // Equality and not a bound: one descriptor lost per round would show as 49 more.
  EXPECT_EQ(f.descriptors_last, f.descriptors_first);
// The sanitizers' quarantine keeps freed memory resident; under qemu-user
// the resident set is the emulator's, whose translation cache grows as it
// meets code for the first time.
#if !LINKS_SANITIZED && !LINKS_EMULATED
  EXPECT_LT(f.resident_last, f.resident_first + 2 * 1024 * 1024);
#endif
  // Every request made both Digest passes.
  EXPECT_EQ(server.requests().size(), 2u * (kRounds * kRequestsPerRound + kRounds));
}

}  // namespace
