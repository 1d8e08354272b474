// bench_partition_{cloud,local,uart}: what one link does over a real wire
// when its connection is lost, as a timeline. The host runs the link's
// start function on the gateway of a test network (starting it again when
// it returns) and publishes QoS 1 messages every 100 ms from a thread of
// its own; the broker runs on the server with an observer beside it. One
// event per run:
//   partition S   the wire drops every frame for S seconds
//   restart S     the broker stops and starts again after S seconds
//   refuse S      the broker is down at the start and comes up after S s
// The host pauses 1 s before each new start. The timeline (seconds since
// the start) holds the start function's returns, the host's connect and
// disconnect handlers, libmosquitto's log lines about connects, keep-alives
// and losses, the library's own printed lines, every will that reaches
// the broker and the first message after the event. One program per link: locallink and uartlink export the same
// names, so they cannot share a process. Needs root (network namespaces).
//
//   bench_partition_local partition 30 [--syn-retries N] [--after S]
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "linked.h"
#include "process.h"
#include "records.h"
#include "test_network.h"

#if defined(PARTITION_CLOUD)
#include "cloud_fixture.h"
#endif

using testing_support::TestNetwork;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point t0 = Clock::now();
int timeline_fd = 2;  // the program's own standard error, before the pipes
std::mutex line_mutex;

double now_s() { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void note(const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char line[1100];
  const int n = std::snprintf(line, sizeof line, "%8.3f %s\n", now_s(), text);
  std::lock_guard<std::mutex> lock(line_mutex);
  if (write(timeline_fd, line, static_cast<std::size_t>(n)) < 0) std::abort();
}

// The library's printed lines, with the time they were written: standard
// output and error each go through a pipe to a reader thread.
void capture(int fd, const char *stream) {
  int ends[2];
  if (pipe(ends) != 0 || dup2(ends[1], fd) < 0) std::abort();
  close(ends[1]);
  std::thread([read_end = ends[0], stream] {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(read_end, chunk, sizeof chunk);
      if (n <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        // The per-publish result line and libcurl's trace say nothing here.
        if (line.rfind("data_publish_local res=", 0) == 0) continue;
        note("%s: %s", stream, line.c_str());
      }
    }
  }).detach();
}

#if defined(PARTITION_CLOUD)
adapter::Link the_link() { return adapter::cloud_linked(); }
constexpr const char *kWillTopic = "kt/dev/gw/GW0001/will";
#elif defined(PARTITION_LOCAL)
adapter::Link the_link() { return adapter::local_linked(); }
constexpr const char *kWillTopic = "gw/will";
#else
adapter::Link the_link() { return adapter::uart_linked(); }
constexpr const char *kWillTopic = "up/uart/will";
#endif
constexpr const char *kGateway = "GW0001";
constexpr const char *kSeriesTopic = "net/series";

const adapter::Link link = the_link();
std::atomic<int> sessions{0};

void on_connect(mosquitto *, void *user, int rc) {
  note("connect handler rc=%d", rc);
  if (rc != 0) return;
  // Every start zeroes the record; the series goes at QoS 1.
  if (link.kind == adapter::Kind::uart)
    static_cast<userdata_short *>(user)->topic_qos = 1;
  else
    static_cast<userdata *>(user)->topic_qos = 1;
  ++sessions;
}
void on_disconnect(mosquitto *, void *, int rc) { note("disconnect handler rc=%d", rc); }
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_publish(mosquitto *, void *, int) {}
// libmosquitto's lines about the connection, not those of every message.
void on_log(mosquitto *, void *, int, const char *text) {
  if (std::strstr(text, "PUBLISH") || std::strstr(text, "PUBACK")) return;
  note("log: %s", text);
}

struct Options {
  std::string event = "partition";
  int seconds = 30;
  int syn_retries = 0;  // 0: the kernel's
  int after = 0;        // seconds watched after the event; 0: a default by link
};

Options parse(int argc, char **argv) {
  Options o;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s partition|restart|refuse SECONDS [--syn-retries N] [--after S]\n", argv[0]);
    std::exit(2);
  }
  o.event = argv[1];
  o.seconds = std::atoi(argv[2]);
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--syn-retries") == 0) o.syn_retries = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--after") == 0) o.after = std::atoi(argv[i + 1]);
  }
  if (o.event != "partition" && o.event != "restart" && o.event != "refuse") {
    std::fprintf(stderr, "unknown event %s\n", o.event.c_str());
    std::exit(2);
  }
  if (o.after == 0) o.after = link.kind == adapter::Kind::cloud ? 150 : 90;
  return o;
}

std::unique_ptr<testing_support::Broker> make_broker() {
#if defined(PARTITION_CLOUD)
  return cloud_test::cloud_broker(TestNetwork::kServerAddress);
#else
  testing_support::BrokerOptions options;
  options.address = TestNetwork::kServerAddress;
  options.port = 1883;
  return std::make_unique<testing_support::Broker>(options);
#endif
}

int run(const Options &o) {
  TestNetwork net({});
  if (o.syn_retries > 0) {
    net.on_gateway([&] {
      // /proc/sys/net is the opening thread's namespace.
      const int fd = open("/proc/sys/net/ipv4/tcp_syn_retries", O_WRONLY);
      const std::string value = std::to_string(o.syn_retries);
      if (fd < 0 || write(fd, value.data(), value.size()) < 0) throw std::runtime_error("cannot set tcp_syn_retries");
      close(fd);
    });
  }
  const std::string syn = net.on_gateway([] { return testing_support::read_file("/proc/sys/net/ipv4/tcp_syn_retries"); });
  note("wire up: TCP connect %.1f ms; gateway tcp_syn_retries %s", net.connect_round_trip().count() / 1000.0,
       syn.substr(0, syn.find('\n')).c_str());
  auto broker = net.on_server([] { return make_broker(); });
  auto observer = net.on_server([&] {
    return std::make_unique<testing_support::Observer>("127.0.0.1", broker->observer_port(), "#");
  });
  if (o.event == "refuse") {
    net.on_server([&] { broker->stop(); });
    note("broker stopped before the start");
  }

  std::mutex arrivals_mutex;
  std::map<std::string, Clock::time_point> arrived;  // series payload -> first arrival
  std::vector<double> wills;
  std::atomic<bool> watching{true};
  std::atomic<long long> event_end_ns{0};
  std::atomic<bool> back_noted{false};
  std::thread recorder([&] {
    while (watching) {
      auto m = observer->next(50ms);
      if (!m) continue;
      const auto at = Clock::now();
      if (m->topic == kWillTopic) {
        note("WILL on %s", m->topic.c_str());
        std::lock_guard<std::mutex> lock(arrivals_mutex);
        wills.push_back(now_s());
      } else if (m->topic == kSeriesTopic) {
        const long long end = event_end_ns;
        if (end && !back_noted && at.time_since_epoch().count() > end) {
          back_noted = true;
          note("first message after the event's end: %.3f s after it",
               (at.time_since_epoch().count() - end) / 1e9);
        }
        std::lock_guard<std::mutex> lock(arrivals_mutex);
        arrived.emplace(m->payload, at);
      }
    }
  });

  link.register_handlers({on_connect, on_message, on_subscribe, on_log, on_disconnect, on_publish});
  std::atomic<int> runs{0};
  std::thread host([&] {
    net.enter_gateway();
    for (;;) {
      adapter::StartArgs args;
      args.gwid = kGateway;
      args.host = TestNetwork::kServerAddress;
#if defined(PARTITION_CLOUD)
      args.server_info = cloud_test::document(TestNetwork::kServerAddress, broker->port());
      args.will = "gateway gone";
#endif
      note("start function called (run %d)", runs + 1);
      const int rc = link.start(args);
      ++runs;
      note("start function returned %d (run %d)", rc, runs.load());
      // The host's own pause before it starts again, as gateway-host's.
      std::this_thread::sleep_for(1s);
    }
  });
  host.detach();

  std::mutex results_mutex;
  std::vector<int> results;
  std::atomic<bool> publishing{true};
  std::thread series([&] {
    while (sessions == 0) std::this_thread::sleep_for(10ms);
    const auto start = Clock::now();
    for (int i = 0; publishing; ++i) {
      std::this_thread::sleep_until(start + i * 100ms);
      const int rc = link.publish(std::to_string(i).c_str(), kSeriesTopic);
      std::lock_guard<std::mutex> lock(results_mutex);
      results.push_back(rc);
    }
  });

  const auto first_bound = Clock::now() + (o.event == "refuse" ? std::chrono::seconds(o.seconds) + 60s : 30s);
  if (o.event == "refuse") {
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    net.on_server([&] { broker->start(); });
    event_end_ns = Clock::now().time_since_epoch().count();
    note("broker started");
  }
  while (sessions == 0 && Clock::now() < first_bound) std::this_thread::sleep_for(10ms);
  if (sessions == 0) {
    note("never connected");
    std::_Exit(1);
  }
  if (o.event != "refuse") {
    std::this_thread::sleep_for(3s);
    if (o.event == "partition") {
      net.set_partition(true);
      note("partition on");
    } else {
      net.on_server([&] { broker->stop(); });
      note("broker stopped");
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    if (o.event == "partition") {
      net.set_partition(false);
      note("partition off (healed)");
    } else {
      net.on_server([&] { broker->start(); });
      note("broker started");
    }
    event_end_ns = Clock::now().time_since_epoch().count();
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.after));
  publishing = false;
  series.join();
  std::this_thread::sleep_for(2s);  // the last messages' round trips
  watching = false;
  recorder.join();

  int accepted = 0, refused = 0, lost = 0;
  std::string lost_ids;
  std::map<int, int> refusals;
  {
    std::lock_guard<std::mutex> lock(arrivals_mutex);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i] == 0) {
        ++accepted;
        if (!arrived.count(std::to_string(i)) && ++lost <= 20) lost_ids += " " + std::to_string(i);
      } else {
        ++refused;
        ++refusals[results[i]];
      }
    }
  }
  std::string why;
  for (const auto &[rc, n] : refusals) why += " " + std::to_string(n) + " x " + std::to_string(rc);
  std::string will_times;
  for (double w : wills) will_times += " " + std::to_string(w).substr(0, std::to_string(w).find('.') + 2);
  if (lost) note("accepted, never arrived:%s (of %zu published)", lost_ids.c_str(), results.size());
  note("SUMMARY link=%s event=%s %d s: wills %zu (at%s); start function returned %d times; sessions %d; "
       "%zu published, %d accepted, %d refused (%s ), %d accepted never arrived",
       link.name(), o.event.c_str(), o.seconds, wills.size(), will_times.c_str(), runs.load(), sessions.load(),
       results.size(), accepted, refused, why.c_str(), lost);
  // The link's thread is inside the library; the namespaces and the broker
  // go with the objects, the process with _Exit.
  observer.reset();
  broker.reset();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const Options options = parse(argc, argv);
  timeline_fd = dup(2);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  capture(1, "out");
  capture(2, "err");
  std::signal(SIGPIPE, SIG_IGN);
  int rc = 1;
  try {
    rc = run(options);
  } catch (const std::exception &e) {
    note("failed: %s", e.what());
  }
  std::fflush(stdout);
  std::_Exit(rc);
}
