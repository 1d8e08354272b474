// The behaviours of an MQTT link across the network conditions, one body
// each, for the cloud, local and UART links alike: it connects (and after a
// partition carries data again), its QoS 1 messages from a host thread all
// arrive, and the broker publishes its will when a partition outlasts the
// keep-alive. The host of the link runs on the gateway of a test network,
// the broker on its server, and an observer beside the broker records what
// arrives.
#pragma once

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "broker.h"
#include "link_adapter.h"
#include "records.h"
#include "network_case.h"
#include "process.h"

namespace network_test {

// QoS 1 messages "<i>" on kSeriesTopic, one every `every`, from a host
// thread of the gateway, from the first session on.
constexpr const char *kSeriesTopic = "net/series";
struct SeriesPlan {
  int count;
  std::chrono::milliseconds every;
};

// The link as its host runs it on the gateway.
class HostedLink {
 public:
  virtual ~HostedLink() = default;
  // Calls of the host's connect handler with result 0 so far.
  virtual int sessions() const = 0;
  // Waits for the series to end; the library's result for each message.
  virtual std::vector<int> results() = 0;
};

constexpr auto kConnectBound = 30s;

// The series: from the first session on, one publish every `every`; the
// library's result for each.
inline std::vector<int> run_series(const SeriesPlan &plan, const std::function<bool()> &connected,
                                   const std::function<int(const char *)> &publish) {
  std::vector<int> results;
  if (!testing_support::poll_until(connected, kConnectBound)) return results;
  const auto start = Clock::now();
  for (int i = 0; i < plan.count; ++i) {
    std::this_thread::sleep_until(start + i * plan.every);
    results.push_back(publish(std::to_string(i).c_str()));
  }
  return results;
}

// The handlers of an in-process host: every session is counted and
// publishes at QoS 1 (a start zeroes the record, so the connect handler
// sets it); nothing else is looked at.
inline std::atomic<int> session_count{0};
inline void count_session(mosquitto *, void *user, int rc) {
  if (rc != 0) return;
  static_cast<userdata *>(user)->topic_qos = 1;
  ++session_count;
}
inline void ignore_message(mosquitto *, void *, const mosquitto_message *) {}
inline void ignore_subscribe(mosquitto *, void *, int, int, const int *) {}
inline void ignore_log(mosquitto *, void *, int, const char *) {}

// A host in this process: it runs the link's start again whenever it
// returns (one call is one connection), on a thread in the gateway's
// namespace, and publishes the series from a thread of its own. At the end
// it disconnects until the start function has returned.
class InProcessHost : public HostedLink {
 public:
  InProcessHost(TestNetwork &net, const SeriesPlan &plan, const std::atomic<int> &sessions, adapter::Link link,
                adapter::StartArgs args)
      : sessions_(sessions), link_(link) {
    runner_ = std::thread([this, &net, args = std::move(args)] {
      net.enter_gateway();
      while (!stop_) {
        adapter::StartArgs each = args;  // every start takes its own texts
        link_.start(each);
        ++runs_;
      }
      done_ = true;
    });
    series_ = std::thread([this, plan] {
      results_ = run_series(plan, [this] { return sessions_ >= 1; },
                            [this](const char *payload) { return link_.publish(payload, kSeriesTopic); });
    });
  }
  ~InProcessHost() override {
    results();
    stop_ = true;
    while (!done_) {
      link_.disconnect();
      std::this_thread::sleep_for(50ms);
    }
    runner_.join();
    std::printf("the start function ran %d times\n", runs_.load());
    // Every start ignores SIGCHLD; the fixtures reap their servers.
    std::signal(SIGCHLD, SIG_DFL);
  }
  int sessions() const override { return sessions_; }
  std::vector<int> results() override {
    if (series_.joinable()) series_.join();
    return results_;
  }

 private:
  const std::atomic<int> &sessions_;
  const adapter::Link link_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<int> runs_{0};
  std::thread runner_, series_;
  std::vector<int> results_;
};

struct LinkSetup {
  const char *name;
  std::chrono::seconds keepalive;
  std::string will_topic;
  std::string will_payload;
  // The link's broker, on the server (called there).
  std::function<std::unique_ptr<testing_support::Broker>()> broker;
  std::function<std::unique_ptr<HostedLink>(TestNetwork &, const testing_support::Broker &, const SeriesPlan &)>
      start;
};

// A broker drops a client after one and a half keep-alives of silence.
inline bool outlasts_keepalive(const Condition &c, const LinkSetup &link) {
  return c.partition * 2 > link.keepalive * 3;
}

// Everything that reaches the broker, with the time it arrived.
class Recorder {
 public:
  struct Arrival {
    std::string topic, payload;
    Clock::time_point at;
  };
  explicit Recorder(testing_support::Observer &observer) : observer_(observer) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto m = observer_.next(50ms);
        if (!m) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back({m->topic, m->payload, Clock::now()});
      }
    });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Arrival> on(const std::string &topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Arrival> found;
    for (const auto &a : arrivals_)
      if (a.topic == topic) found.push_back(a);
    return found;
  }
  bool any_after(const std::string &topic, Clock::time_point t) const {
    for (const auto &a : on(topic))
      if (a.at > t) return true;
    return false;
  }

 private:
  testing_support::Observer &observer_;
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr auto kBeforePartition = 3s;
constexpr auto kAfterPartition = 10s;

// How long after the heal a link may take to carry data again. Over TCP
// both ends back off while the path is cut: the retransmissions of a live
// connection and the SYNs of the reconnect (tcp_syn_retries 6: 1, 2, 4 ...
// 64 s apart), so the wait is up to the last back-off step before the heal.
inline std::chrono::milliseconds recovery_bound(const Condition &c) {
  if (c.partition <= 30s) return 40s;
  return 75s;
}

// A link on a row's network, with its broker and the recorder beside it.
struct Rig {
  Rig(const Condition &c, const LinkSetup &link, const SeriesPlan &plan)
      : net(network(c)),
        broker(net->on_server([&] { return link.broker(); })),
        observer(net->on_server([&] {
          return std::make_unique<testing_support::Observer>("127.0.0.1", broker->observer_port(), "#");
        })),
        recorder(*observer) {
    started = Clock::now();
    host = link.start(*net, *broker, plan);
  }
  // Starts the partition kBeforePartition after the first session and
  // returns when it has healed.
  Clock::time_point partition(const Condition &c) {
    std::this_thread::sleep_for(kBeforePartition);
    net->set_partition(true);
    cut = Clock::now();
    std::this_thread::sleep_for(c.partition);
    net->set_partition(false);
    return Clock::now();
  }
  std::unique_ptr<TestNetwork> net;
  std::unique_ptr<testing_support::Broker> broker;
  std::unique_ptr<testing_support::Observer> observer;
  Recorder recorder;
  Clock::time_point started, cut;
  std::unique_ptr<HostedLink> host;
};

inline SeriesPlan series_for(const Condition &c) {
  if (c.partition == 0s) return {50, 100ms};
  const auto span = kBeforePartition + c.partition + kAfterPartition;
  return {static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count() / 100), 100ms};
}

// Connects in every row; after a partition, carries data again within the
// bound of the heal.
inline void expect_connects(const Condition &c, const LinkSetup &link) {
  Rig rig(c, link, series_for(c));
  ASSERT_TRUE(testing_support::poll_until([&] { return rig.host->sessions() >= 1; }, kConnectBound))
      << link.name << " never connected";
  std::printf("[%s] %s link: first session %.3f s after the start\n", c.name, link.name,
              seconds(Clock::now() - rig.started));
  if (c.partition == 0s) {
    EXPECT_TRUE(testing_support::poll_until([&] { return !rig.recorder.on(kSeriesTopic).empty(); }, kConnectBound))
        << "nothing crossed the wire";
    return;
  }
  const int before = rig.host->sessions();
  const auto healed = rig.partition(c);
  const bool back = testing_support::poll_until(
      [&] { return rig.recorder.any_after(kSeriesTopic, healed); }, recovery_bound(c));
  const auto took = Clock::now() - healed;
  std::printf("[%s] %s link: data again %.1f s after the heal; %d new sessions\n", c.name, link.name,
              seconds(took), rig.host->sessions() - before);
  EXPECT_TRUE(back) << "no data within " << seconds(recovery_bound(c)) << " s of the heal";
  rig.host->results();
}

// Every message the library accepted (result 0) arrives at least once,
// also those made while the path was cut; duplicates and refusals are
// counted and reported.
inline void expect_qos1_delivered(const Condition &c, const LinkSetup &link) {
  const SeriesPlan plan = series_for(c);
  Rig rig(c, link, plan);
  ASSERT_TRUE(testing_support::poll_until([&] { return rig.host->sessions() >= 1; }, kConnectBound));
  if (c.partition > 0s) rig.partition(c);
  const std::vector<int> results = rig.host->results();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(plan.count));
  std::set<std::string> accepted, refused;
  std::map<int, int> refusals;
  for (int i = 0; i < plan.count; ++i) {
    (results[i] == 0 ? accepted : refused).insert(std::to_string(i));
    if (results[i] != 0) ++refusals[results[i]];
  }
  auto arrived = [&] {
    std::map<std::string, int> seen;
    for (const auto &a : rig.recorder.on(kSeriesTopic)) ++seen[a.payload];
    return seen;
  };
  const bool all = testing_support::poll_until(
      [&] {
        const auto seen = arrived();
        return std::all_of(accepted.begin(), accepted.end(), [&](const std::string &m) { return seen.count(m); });
      },
      recovery_bound(c));
  const auto seen = arrived();
  int duplicates = 0, refused_arrived = 0, lost = 0;
  for (const auto &[payload, times] : seen) duplicates += times - 1;
  for (const auto &m : refused) refused_arrived += seen.count(m) ? 1 : 0;
  for (const auto &m : accepted) lost += seen.count(m) ? 0 : 1;
  std::string why;
  for (const auto &[rc, n] : refusals) why += " " + std::to_string(n) + " x " + std::to_string(rc);
  std::printf("[%s] %s link: %d QoS 1 messages, %zu accepted, %zu refused (%s ) of which %d arrived; "
              "%d duplicates; %d accepted lost; %d sessions\n",
              c.name, link.name, plan.count, accepted.size(), refused.size(), why.c_str(), refused_arrived,
              duplicates, lost, rig.host->sessions());
  EXPECT_TRUE(all) << lost << " accepted messages never arrived";
  if (c.partition == 0s) {
    EXPECT_TRUE(refused.empty()) << refused.size() << " refused on a shaped wire";
  }
}

// The broker publishes the will once the partition outlasts one and a half
// keep-alives; the link comes back after the heal. How often the will came
// is reported.
inline void expect_will_after_partition(const Condition &c, const LinkSetup &link) {
  Rig rig(c, link, series_for(c));
  ASSERT_TRUE(testing_support::poll_until([&] { return rig.host->sessions() >= 1; }, kConnectBound));
  const auto healed = rig.partition(c);
  const auto wills_in_partition = rig.recorder.on(link.will_topic);
  ASSERT_FALSE(wills_in_partition.empty()) << "no will during a partition of " << c.partition.count() << " s";
  const auto first = wills_in_partition.front();
  EXPECT_EQ(first.payload, link.will_payload);
  // No sooner than one and a half keep-alives after the last packet.
  EXPECT_GE(first.at - rig.cut, link.keepalive * 3 / 2 - 2s);
  EXPECT_TRUE(testing_support::poll_until([&] { return rig.recorder.any_after(kSeriesTopic, healed); },
                                          recovery_bound(c)))
      << "the link did not come back";
  // A reconnection right after the heal may still meet the keep-alive.
  std::this_thread::sleep_for(link.keepalive * 2);
  const auto wills = rig.recorder.on(link.will_topic);
  std::printf("[%s] %s link: will %.1f s after the cut; %zu wills in all (%zu during the partition)\n", c.name,
              link.name, seconds(first.at - rig.cut), wills.size(), wills_in_partition.size());
  rig.host->results();
}

}  // namespace network_test

// The three behaviours of one link as test suites <Name>Network and
// <Name>NetworkWill, over the rows whose partition is not `skipped` (the
// long partition that belongs to the other kind of link). `link` names a
// function that returns the link's LinkSetup.
#define LINK_CONDITION_TESTS(Name, link, skipped)                                                              \
  class Name##Network : public ::testing::TestWithParam<::network_test::Condition> {};                         \
  TEST_P(Name##Network, Connects) { ::network_test::expect_connects(GetParam(), link()); }                    \
  TEST_P(Name##Network, Qos1FromAHostThreadArrives) {                                                          \
    ::network_test::expect_qos1_delivered(GetParam(), link());                                                 \
  }                                                                                                            \
  INSTANTIATE_TEST_SUITE_P(Network, Name##Network, ::testing::ValuesIn(::network_test::rows([](const auto &c) { \
                             return c.partition != (skipped);                                                  \
                           })),                                                                                \
                           ::network_test::row_name);                                                          \
  class Name##NetworkWill : public ::testing::TestWithParam<::network_test::Condition> {};                     \
  TEST_P(Name##NetworkWill, PublishedAfterAPartitionLongerThanTheKeepalive) {                                  \
    ::network_test::expect_will_after_partition(GetParam(), link());                                           \
  }                                                                                                            \
  INSTANTIATE_TEST_SUITE_P(Network, Name##NetworkWill,                                                         \
                           ::testing::ValuesIn(::network_test::rows([](const auto &c) {                        \
                             return c.partition != (skipped) && ::network_test::outlasts_keepalive(c, link()); \
                           })),                                                                                \
                           ::network_test::row_name);                                                         \
  /* A build holds the slow rows or the others (network_case.h): one of */                                     \
  /* them may have none of a suite's rows. */                                                                  \
  GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Name##Network);                                                \
  GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Name##NetworkWill)
