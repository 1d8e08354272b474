// Many runs of start_client_local in one process: nothing accumulates.
// Leaks are found by LeakSanitizer in the sanitizer build; descriptors and
// the resident set are compared here.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <gtest/gtest.h>

#include "local_host.h"
#include "locallink.h"
#include "process.h"
#include "resources.h"

namespace {

using namespace local_test;
using namespace std::chrono_literals;

std::atomic<int> sessions{0}, disconnects{0};

// Every run ends as soon as it is connected.
void on_connect(mosquitto *, void *, int rc) {
  if (rc == 0) ++sessions;
  disconnect_local();
}
void on_disconnect(mosquitto *, void *, int rc) {
  if (rc == 0) ++disconnects;
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

TEST(LocalSoak, ThirtyRunsReleaseEverything) {
  const std::string address = testing_support::free_loopback_address(1883);
  auto broker = local_broker(address);
  testing_support::RestoreSigchld restore;
  register_collback_local(on_connect, on_message, on_subscribe, on_log, on_disconnect, nullptr);
  int descriptors = 0, descriptors_at_end = 0;
  std::size_t resident = 0, resident_at_end = 0;
  {
    testing_support::Capture quiet;
    for (int run = 1; run <= 30; ++run) {
      std::string digest = "old";
      ASSERT_EQ(start_client_local(0, kGateway, address.c_str(), 0, 0, digest), 0) << "run " << run;
      ASSERT_EQ(sessions, run);
      if (run == 1) {
        descriptors = testing_support::open_descriptors();
        resident = testing_support::resident_bytes();
      }
    }
    descriptors_at_end = testing_support::open_descriptors();
    resident_at_end = testing_support::resident_bytes();
  }
  EXPECT_EQ(descriptors_at_end, descriptors);
  const std::size_t grown = resident_at_end - std::min(resident, resident_at_end);
  std::printf("30 runs: %d descriptors open after the first and the last; resident set grew by %zu KiB\n",
              descriptors, grown / 1024);
// The sanitizers' quarantine keeps freed memory resident; under qemu-user
// the resident set is the emulator's, whose translation cache grows as it
// meets code for the first time.
#if !LINKS_SANITIZED && !LINKS_EMULATED
  EXPECT_LT(grown, 2u * 1024 * 1024);
#endif
  EXPECT_EQ(disconnects, 30);
  EXPECT_EQ(mosq_local, nullptr);
  EXPECT_EQ(ud_local.topics, nullptr);
  EXPECT_TRUE(testing_support::poll_until([&] { return count_of(broker->log(), connection_log(getpid())) == 30; }, 5s));
}

}  // namespace
