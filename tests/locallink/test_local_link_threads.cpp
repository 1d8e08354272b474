// Host threads against the local link's set-up and teardown. This runs
// under ThreadSanitizer too.
#include <mosquitto.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.h"

namespace {

// Host threads call the operations while runs are set up and torn down one
// after another; under the sanitizers this shows that no operation reaches
// a client that is being configured or destroyed. Each result is one that
// libmosquitto gives, or the library's own for no client.
TEST_F(LocalConnection, OperationsFromHostThreadsDuringSetUpAndTeardown) {
  auto broker = local_broker(address);
  std::atomic<bool> stop{false};
  std::atomic<int> published{0}, without_client{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!stop) {
        int rc = data_publish_local("load", "local/data");
        EXPECT_TRUE(one_of(rc, {-1, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << rc;
        if (rc == MOSQ_ERR_SUCCESS) ++published;
        if (rc == -1) ++without_client;
        for (int other : {subscribe_local("local/x", 0), unsubscribe_local("local/x"),
                          t == 0 && published > 0 ? disconnect_local() : MOSQ_ERR_SUCCESS})
          EXPECT_TRUE(one_of(other, {MOSQ_ERR_INVAL, MOSQ_ERR_SUCCESS, MOSQ_ERR_NO_CONN})) << other;
      }
    });
  std::string digest;
  // Four runs at least, more until both kinds of result have come. The
  // disconnects start once a publish has gone through, so the first run
  // lives until one does, whatever the scheduler (sanitizers, emulation).
  for (int run = 0; run < 4 || ((published == 0 || without_client == 0) && run < 100); ++run)
    EXPECT_EQ(start_client_local(0, kGateway, address.c_str(), 0, 0, digest), 0);
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_GT(published, 0);
  EXPECT_GT(without_client, 0);
  EXPECT_EQ(mosq_local, nullptr);
  EXPECT_EQ(ud_local.topics, nullptr);
}

}  // namespace
