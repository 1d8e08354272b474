// The Nagle default over a real slow link: no Nagle from the CONNACK on,
// except while the link stands full, where Nagle coalesces the messages;
// a long path alone never lets it. TCP_NODELAY is read by the host's log
// handler on the loop thread at every PUBACK, after the library's own.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "cloudlink.h"
#include "network_case.h"
#include "nodelay_cases.h"
#include "process.h"
#include "settings_env.h"

namespace {

using namespace network_test;

std::atomic<bool> session_up{false};
std::mutex readings_mutex;
std::vector<int> at_puback;  // TCP_NODELAY at each PUBACK, in order
// Whether the kernel's TCP_INFO came whole. qemu-user hands every TCP
// option back as one int, so under it the library sees no round trips
// and keeps its default, no Nagle.
std::atomic<bool> info_whole{false};

bool tcp_info_whole(mosquitto *client) {
  unsigned char info[256];
  socklen_t length = sizeof info;
  return getsockopt(mosquitto_socket(client), IPPROTO_TCP, TCP_INFO, info, &length) == 0 && length > sizeof(int);
}

void on_connect(mosquitto *, void *, int rc) {
  if (rc != 0) return;
  __atomic_store_n(&ud.topic_qos, 1, __ATOMIC_RELAXED);
  session_up = true;
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *client, void *, int, const char *text) {
  if (!text || !std::strstr(text, " received PUBACK (")) return;
  const int nodelay = nodelay_test::socket_nodelay(client);
  if (tcp_info_whole(client)) info_whole = true;
  std::lock_guard<std::mutex> lock(readings_mutex);
  at_puback.push_back(nodelay);
}
std::vector<int> readings() {
  std::lock_guard<std::mutex> lock(readings_mutex);
  return at_puback;
}

struct Load {
  const char *name;
  const char *condition;
  int rate;         // QoS 1 messages a second, 60 bytes each
  int count;
  bool coalesces;  // whether Nagle is seen on while the load lasts
};
void PrintTo(const Load &load, std::ostream *os) { *os << load.name; }

class NetworkNodelay : public ::testing::TestWithParam<Load> {};

TEST_P(NetworkNodelay, NagleOnlyWhileTheLinkStandsFull) {
  const Load &load = GetParam();
  auto net = network(testing_support::condition(load.condition));
  auto broker = net->on_server([] { return cloud_test::cloud_broker(TestNetwork::kServerAddress); });
  testing_support::RestoreSigchld restore;
  testing_support::ScopedSetting setting(cloudlink::kNodelay, std::nullopt);
  register_collback(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
  session_up = false;
  info_whole = false;
  {
    std::lock_guard<std::mutex> lock(readings_mutex);
    at_puback.clear();
  }
  std::string doc = cloud_test::document(TestNetwork::kServerAddress, broker->port()), will = "gone";
  int result = -2;
  std::thread runner([&] {
    net->enter_gateway();
    result = start_client(doc, will, cloud_test::kGateway);
  });
  const bool up = testing_support::poll_until([] { return session_up.load(); }, 30s);
  int refused = 0;
  if (up) {
    const auto begin = Clock::now();
    for (int i = 0; i < load.count; ++i) {
      std::this_thread::sleep_until(begin + i * std::chrono::milliseconds(1000 / load.rate));
      std::string payload = "load " + std::to_string(i) + " ";
      payload.resize(60, '.');
      if (data_publish(payload.c_str(), nullptr) != MOSQ_ERR_SUCCESS) ++refused;
    }
  }
  const bool all = up && testing_support::poll_until(
                             [&] { return static_cast<int>(readings().size()) >= load.count; }, 60s);
  disconnect_server();
  runner.join();
  const std::vector<int> seen = readings();
  int off = 0;
  for (int nodelay : seen) off += nodelay == 0;
  std::printf("[%s] %d msg/s: %zu PUBACKs, Nagle on at %d of them\n", load.condition, load.rate, seen.size(), off);
  ASSERT_TRUE(up);
  ASSERT_TRUE(all) << seen.size() << " PUBACKs";
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(result, 0);
#if !LINKS_EMULATED
  EXPECT_TRUE(info_whole) << "TCP_INFO came short";
#endif
  if (load.coalesces && info_whole)
    EXPECT_GT(off, 0) << testing::PrintToString(seen);
  else
    EXPECT_EQ(off, 0) << testing::PrintToString(seen);
  // Once the load has stopped and everything is through: no Nagle.
  EXPECT_EQ(seen.back(), 1) << testing::PrintToString(seen);
}

// The rows whose condition this build runs (none in the slow one).
std::vector<Load> loads() {
  std::vector<Load> chosen;
  for (const Load &load : {Load{"SlowLinkFull", "Band64k", 50, 200, true}, Load{"LongPath", "Delay300", 10, 50, false}})
    if (in_this_build(testing_support::condition(load.condition))) chosen.push_back(load);
  return chosen;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NetworkNodelay);
INSTANTIATE_TEST_SUITE_P(Cloud, NetworkNodelay, ::testing::ValuesIn(loads()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
