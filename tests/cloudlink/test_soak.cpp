// Many connections in one process: nothing accumulates. Leaks are found by
// LeakSanitizer in the sanitizer build; descriptors and the resident set
// are compared here.
#include <mosquitto.h>

#include <atomic>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "cloudlink.h"
#include "process.h"
#include "resources.h"

namespace {

using namespace cloud_test;

std::atomic<int> connects{0};

void on_connect(mosquitto *, void *, int rc) {
  if (rc == 0) ++connects;
  disconnect_server();
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

TEST(CloudSoak, TwoHundredConnectionsReleaseEverything) {
  auto broker = cloud_broker();
  testing_support::RestoreSigchld restore;
  register_collback(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
  std::string doc = document("127.0.0.1", broker->port()), will = "gone";
  int descriptors = 0;
  [[maybe_unused]] std::size_t resident = 0;
  {
    testing_support::Capture quiet;
    for (int cycle = 1; cycle <= 200; ++cycle) {
      ASSERT_EQ(start_client(doc, will, kGateway), 0) << "cycle " << cycle;
      if (cycle == 1) {
        descriptors = testing_support::open_descriptors();
        resident = testing_support::resident_bytes();
      }
    }
    EXPECT_EQ(testing_support::open_descriptors(), descriptors);
// The sanitizers' quarantine keeps freed memory resident; under qemu-user
// the resident set is the emulator's, whose translation cache grows as it
// meets code for the first time.
#if !LINKS_SANITIZED && !LINKS_EMULATED
    EXPECT_LT(testing_support::resident_bytes(), resident + 2 * 1024 * 1024);
#endif
  }
  EXPECT_EQ(connects, 200);
  EXPECT_EQ(mosq, nullptr);
}

}  // namespace
