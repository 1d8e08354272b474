// Host threads against the cloud link's set-up and teardown. This runs
// under ThreadSanitizer too.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.h"

namespace {

// Host threads hammer the operations while connections are set up and torn
// down; under the sanitizers this shows that no operation reaches a client
// that is being configured or destroyed.
TEST_F(CloudConnection, OperationsFromHostThreadsDuringSetUpAndTeardown) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!stop) {
        data_publish("load", nullptr);
        subscribe("kt/dev/gw/x", 0);
        unsubscribe("kt/dev/gw/x");
        setwill("kt/dev/gw/GW0001/will", "w", 1);
        clearwill();
        if (t == 0) disconnect_server();
      }
    });
  std::string doc = document("127.0.0.1", broker->port()), will = "gone";
  for (int run = 0; run < 15; ++run) {
    EXPECT_EQ(start_client(doc, will, kGateway), 0);
  }
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(mosq, nullptr);
}

}  // namespace
