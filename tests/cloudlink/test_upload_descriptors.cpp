// upload_file in a host that holds more descriptors than select can watch:
// the upload's socket is then above FD_SETSIZE.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloudlink.h"
#include "http_server.h"
#include "process.h"
#include "settings_env.h"
#include "upload_progress.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr int kExtraDescriptors = 1100;

// Raises this process's own descriptor limit for the life of the object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t wanted) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::max<rlim_t>(saved_.rlim_cur, wanted);
    ok_ = saved_.rlim_max >= wanted && setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Holds `count` descriptors open, so that the next socket gets a higher
// number.
class HeldDescriptors {
 public:
  explicit HeldDescriptors(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~HeldDescriptors() {
    for (int fd : fds_) close(fd);
  }
  std::size_t size() const { return fds_.size(); }
  int highest() const { return fds_.empty() ? -1 : fds_.back(); }

 private:
  std::vector<int> fds_;
};

// Today a pass over a socket beyond FD_SETSIZE slept the whole second and
// moved one buffer: 16 MiB took minutes.
TEST(UploadManyDescriptors, AsFastAsWithAHandful) {
  testing_support::CleanSettings clean;
  ScopedSetting token(cloudlink::kUploadToken, std::string("908172"));
  TempDir dir;
  const std::string content = pattern_body(16 * 1024 * 1024);
  const std::string file = dir.write("big.bin", content);
  HttpServer server;  // started first: its process need not inherit the crowd

  DescriptorLimit limit(kExtraDescriptors + 256);
  ASSERT_TRUE(limit.ok()) << "the hard descriptor limit " << limit.hard() << " is below "
                          << kExtraDescriptors + 256 << ": this test cannot run here";
  HeldDescriptors held(kExtraDescriptors);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kExtraDescriptors));
  ASSERT_GE(held.highest(), FD_SETSIZE) << "the upload's socket would still be below FD_SETSIZE";

  std::vector<char> response(CLOUDLINK_RESPONSE_SIZE, 0);
  const std::string url = server.url("/json");
  Capture capture;
  const auto start = std::chrono::steady_clock::now();
  const int result = upload_file(file.c_str(), "GW0001", url.c_str(), response.data());
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = capture.out();
  EXPECT_EQ(result, 0) << out;
  EXPECT_LT(took, 30s);
  EXPECT_STREQ(response.data(), kJsonBody);
  upload_test::expect_progress(out);  // every pass still prints its two lines
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GT(requests[0].body.size(), content.size());
}

}  // namespace
