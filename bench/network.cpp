// bench_network: cloudlink and locallink against libmosquitto and libcurl
// used directly, between two test hosts, in each shaped condition of the
// tests' table (clean, 300 +- 50 ms, 3 % loss, 64 kbit/s): JSON request
// and upload times, connect time and QoS 1 publish-to-delivery latency with
// Nagle's algorithm on and off, library and raw side by side in one run.
// Needs root (network namespaces).
//
// --table: the table of the defaults instead, brokers on mosquitto's own
// settings (--broker nodelay: with set_tcp_nodelay), the library's settings
// unset against raw libmosquitto with its option not set: connect time and
// QoS 1 delivery at 10 and 50 messages a second of equal 60-byte payloads,
// each side alone on the wire in alternating rounds (--rounds, 5), p50 and
// p99 per round and their medians over the rounds. Each condition runs in
// a process of its own, all at once, on processors of their own.
#include <curl/curl.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_http.h"
#include "cloudlink.h"
#include "cloudlink/settings.h"
#include "conditions.h"
#include "harness.h"
#include "linked.h"
#include "locallink.h"
#include "mqtt_bench.h"
#include "test_network.h"

using namespace bench;
using testing_support::Condition;
using testing_support::TestNetwork;

namespace {

constexpr int kCloudPort = 8883;

// Prefixes a row with its condition, as in "[Clean] send_http", since the rows of all conditions
// go to one table.
std::string label(const Condition &c, const std::string &what) { return std::string("[") + c.name + "] " + what; }

// ---- HTTP ---------------------------------------------------------------

void http_rows(const Options &options, const Condition &c, const SinkServer &server) {
  const std::string url = server.url("/serverinfo");
  char params[] = R"({"gwid":"benchgw","version":"1.0.0","cmd":"deviceBoot"})";
  static char response[65537];
  const int rounds = options.smoke ? 1 : 11;
  auto time_ms = [](const std::function<void()> &request) {
    const auto start = Clock::now();
    request();
    return seconds_between(start, Clock::now()) * 1000;
  };
  // One unmeasured request each: the first pays for loading and
  // initialising the dependencies.
  std::memset(response, 0, sizeof response);
  getserver_info(url.c_str(), params, response);
  {
    std::string body;
    raw_json_post(url.c_str(), params, "cmd:deviceBoot", body);
  }
  Paired info = alternate(
      rounds,
      [&] {
        return time_ms([&] {
          std::memset(response, 0, sizeof response);
          if (getserver_info(url.c_str(), params, response) != 0) fail("getserver_info failed");
        });
      },
      [&] {
        return time_ms([&] {
          std::string body;
          if (raw_json_post(url.c_str(), params, "cmd:deviceBoot", body) != 0) fail("raw request failed");
        });
      });
  write_row(options, {label(c, "getserver_info"), median(info.lib), median(info.raw), "ms", false, 1.05});
  Paired send = alternate(
      rounds,
      [&] {
        return time_ms([&] {
          std::memset(response, 0, sizeof response);
          if (send_http(url.c_str(), params, response, nullptr, 2, 1) != 0) fail("send_http failed");
        });
      },
      [&] {
        return time_ms([&] {
          std::string body;
          if (raw_json_post(url.c_str(), params, "cmd:connectionReset", body) != 0) fail("raw request failed");
        });
      });
  write_row(options, {label(c, "send_http"), median(send.lib), median(send.raw), "ms", false, 1.05});
}

void upload_rows(const Options &options, const Condition &c, const SinkServer &server) {
  TempDir dir;
  // A gateway's log or snapshot: 64 KiB, eight seconds at 64 kbit/s.
  const std::size_t kib = 64;
  const std::string file = make_file(dir, "upload.bin", kib << 10);
  const std::string url = server.url("/upload");
  Paired paired = alternate(
      options.smoke ? 1 : 5, [&] { return upload_with_library(options, file, kib << 10, url).seconds; },
      [&] { return upload_with_curl(dir, file, kib << 10, url).seconds; });
  write_row(options, {label(c, "upload_file 64 KiB vs curl -F"), median(paired.lib), median(paired.raw), "s", false,
                      1.05});
}

// ---- MQTT ---------------------------------------------------------------

struct LinkUnderTest {
  const char *name;         // "local"
  const links::Setting &setting;  // the library's Nagle setting
  std::string connect_label;
  std::function<void()> lib_start;
  RawConfig raw;
  std::function<void()> use;  // points the library side at the library
};

// QoS 1 messages at 10 a second from a host thread on both sides at once,
// half a period apart, on open connections; p50 and p99 of the time from
// the publish call to the receiver beside the broker.
void latency_rows(const Options &options, const Condition &c, LinkUnderTest &link, Receiver &receiver,
                  bool nodelay) {
  const char *nagle = nodelay ? "TCP_NODELAY 1" : "TCP_NODELAY 0 (Nagle)";
  setenv(link.setting.name, nodelay ? "1" : "0", 1);
  link.raw.nodelay = nodelay;
  const Paired ms = delivery_latency(link.lib_start, [&] { raw_start(link.raw); }, receiver,
                                     options.smoke ? 10 : 100, 100ms, nagle);
  const std::string what = std::string(link.name) + " QoS 1 publish to delivery, " + nagle;
  write_row(options, {label(c, what + ", p50"), percentile(ms.lib, 0.5), percentile(ms.raw, 0.5), "ms", false, 1.05});
  write_row(options, {label(c, what + ", p99"), percentile(ms.lib, 0.99), percentile(ms.raw, 0.99), "ms", false, 1.05});
}

void connect_rows(const Options &options, const Condition &c, LinkUnderTest &link, bool nodelay) {
  setenv(link.setting.name, nodelay ? "1" : "0", 1);
  link.raw.nodelay = nodelay;
  latency_benchmark(options, label(c, link.connect_label + (nodelay ? ", TCP_NODELAY 1" : ", TCP_NODELAY 0")),
                    link.lib_start, [&] { raw_start(link.raw); }, options.smoke ? 1 : 9);
}

void run_condition(const Options &options, const Condition &c) {
  progress("network: %s", c.name);
  TestNetwork net(c.shape);
  if (c.loss_percent > 0) net.set_loss(c.loss_percent);
  progress("  TCP connect over the wire: %.1f ms",
           std::chrono::duration<double, std::milli>(net.connect_round_trip()).count());
  const std::string pid = std::to_string(getpid());
  const std::string server = TestNetwork::kServerAddress;
  // Servers on the server, started from there; the rest of this run on the
  // gateway.
  auto local_broker = net.on_server([&] { return std::make_unique<Broker>(broker_options(server, 1883)); });
  auto cloud_broker = net.on_server([&] {
    BrokerOptions cloud = broker_options(server, kCloudPort);
    cloud.psk_keys = {{pid, pid}};
    cloud.users = {{kUser, kPassword}};
    return std::make_unique<Broker>(cloud);
  });
  auto http = net.on_server([&] { return std::make_unique<SinkServer>(options.bin_dir, kUser, kPassword, server); });
  auto local_receiver = net.on_server([&] { return std::make_unique<Receiver>(server, 1883); });
  const RawConfig cloud_config = cloud_raw_config(server, kCloudPort, pid);
  auto cloud_receiver = net.on_server([&] { return std::make_unique<Receiver>(server, kCloudPort, &cloud_config); });
  net.on_gateway([&] {
    if (options.runs("http")) {
      progress("  HTTP");
      http_rows(options, c, *http);
    }
    if (options.runs("upload")) {
      progress("  upload");
      upload_rows(options, c, *http);
    }
    const std::string doc = cloud_document(server, kCloudPort);
    LinkUnderTest cloud{"cloud", cloudlink::kNodelay, "start_client to connect handler (TLS-PSK)",
                        [doc] {
                          std::string server_info = doc, will = R"({"cmd":"15","gwID":"benchgw"})";
                          if (start_client(server_info, will, kGatewayId) != 0) fail("start_client failed");
                        },
                        cloud_config,
                        [] { use_library(adapter::cloud_linked()); }};
    LinkUnderTest local{"local", links::kLocalNodelay, "start_client_local to connect handler",
                        [server] {
                          std::string digest;
                          start_client_local(0, kGatewayId, server.c_str(), 0, 0, digest);
                        },
                        local_raw_config("raw-local", server, "gw/will"),
                        [] { use_library(adapter::local_linked()); }};
    for (LinkUnderTest *link : {&local, &cloud}) {
      link->use();
      if (options.runs("connect")) {
        progress("  %s connect", link->name);
        for (bool nodelay : {false, true}) connect_rows(options, c, *link, nodelay);
      }
      if (options.runs("latency")) {
        progress("  %s QoS 1 latency", link->name);
        Receiver &receiver = link == &local ? *local_receiver : *cloud_receiver;
        for (bool nodelay : {false, true}) latency_rows(options, c, *link, receiver, nodelay);
      }
    }
  });
}


// ---- The table of the defaults -----------------------------------------

struct TableOptions {
  bool table = false;
  std::string condition;  // empty: every condition, one process each
  bool broker_nodelay = false;
  int rounds = 5;
};

// p50 and p99 of each round of a side.
struct Rounds {
  std::vector<double> p50, p99;
  void add(const std::vector<double> &values) {
    p50.push_back(percentile(values, 0.5));
    p99.push_back(percentile(values, 0.99));
  }
};

// Rounds of `lib` and `raw`, alternating which goes first.
void alternate_rounds(int rounds, Rounds &lib, Rounds &raw, const std::function<std::vector<double>()> &lib_round,
                      const std::function<std::vector<double>()> &raw_round) {
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      lib.add(lib_round());
      raw.add(raw_round());
    } else {
      raw.add(raw_round());
      lib.add(lib_round());
    }
  }
}

// A line of the children's results: condition, link, measure, then the
// medians lib p50, raw p50, lib p99, raw p99 and every round's figures.
void table_row(const Options &options, const Condition &c, const std::string &link, const std::string &measure,
               const Rounds &lib, const Rounds &raw) {
  std::ofstream out(options.results, std::ios::app);
  out << c.name << '\t' << link << '\t' << measure << '\t' << median(lib.p50) << '\t' << median(raw.p50) << '\t'
      << median(lib.p99) << '\t' << median(raw.p99) << '\t';
  for (const Rounds *side : {&lib, &raw})
    for (std::size_t i = 0; i < side->p50.size(); ++i) out << (side == &lib ? "L" : "R") << side->p50[i] << '/' << side->p99[i] << ' ';
  out << '\n';
}

// One payload of 60 bytes, told apart by its series and number.
std::string equal_payload(const std::string &series, int i) {
  std::string payload = series + " " + std::to_string(i) + " ";
  payload.resize(60, '.');
  return payload;
}

// With BENCH_PROBE set: what the sending socket holds just before each
// publish of a series (read from the host thread, which only a reconnect
// would race), the largest of the series on the progress stream.
struct SocketProbe {
  bool on = std::getenv("BENCH_PROBE") != nullptr;
  int unsent = 0, queued = 0;
  unsigned rtt = 0, min_rtt = ~0u, max_rtt = 0;
  void sample(Side &side) {
    if (!on || !side.client()) return;
    const int fd = mosquitto_socket(side.client());
    int value = 0;
    if (ioctl(fd, SIOCOUTQNSD, &value) == 0) unsent = std::max(unsent, value);
    if (ioctl(fd, SIOCOUTQ, &value) == 0) queued = std::max(queued, value);
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
      rtt = info.tcpi_rtt;
      min_rtt = std::min(min_rtt, info.tcpi_rtt);
      max_rtt = std::max(max_rtt, info.tcpi_rtt);
    }
  }
  void report(const std::string &series) const {
    if (on)
      progress("  probe %s: unsent <= %d B, unacknowledged and unsent <= %d B, srtt last %.1f ms, max %.1f ms, "
               "min %.1f ms",
               series.c_str(), unsent, queued, rtt / 1000.0, max_rtt / 1000.0, min_rtt / 1000.0);
  }
};

// One side alone on the wire: a fresh connection, `count` QoS 1 messages
// one every `period` from a host thread, the milliseconds from each publish
// call to its arrival at `receiver`.
std::vector<double> one_series(Side &side, const std::function<void()> &start, Receiver &receiver, int count,
                               std::chrono::milliseconds period, const std::string &series) {
  std::vector<std::pair<std::string, Clock::time_point>> sent;
  {
    Connection connection(side, start, false);
    side.set_qos(1);
    SocketProbe probe;
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(begin + i * period);
      probe.sample(side);
      std::string payload = equal_payload(series, i);
      const auto at = Clock::now();
      if (side.publish(payload.c_str(), kLatencyTopic) != MOSQ_ERR_SUCCESS) fail("%s publish failed", side.name);
      sent.emplace_back(std::move(payload), at);
    }
    probe.report(series);
    // Every message delivered before the connection closes.
    for (const auto &[payload, at] : sent)
      if (!poll_until([&] { return receiver.arrival(payload).has_value(); }, 60000ms))
        fail("%s: message %s never arrived", side.name, payload.c_str());
    side.set_qos(0);
  }
  std::vector<double> ms;
  for (const auto &[payload, at] : sent) ms.push_back(seconds_between(at, *receiver.arrival(payload)) * 1000);
  return ms;
}

// Connects of one side in a round: `count` of them, each closed again and
// followed by `pause`. The local start waits a second after its run before
// it returns: the raw side waits as long, or its connect would follow the
// last one's close at once (on a slow wire, behind that close's segments).
std::vector<double> connects(Side &side, const std::function<void()> &start, int count,
                             std::chrono::milliseconds pause = 0ms) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    ms.push_back(connect_latency(side, start) * 1000);
    std::this_thread::sleep_for(pause);
  }
  return ms;
}


void table_condition(const Options &options, const TableOptions &table, const Condition &c) {
  progress("table: %s, broker %s", c.name, table.broker_nodelay ? "with set_tcp_nodelay" : "on its defaults");
  TestNetwork net(c.shape);
  if (c.loss_percent > 0) net.set_loss(c.loss_percent);
  const std::string pid = std::to_string(getpid());
  const std::string server = TestNetwork::kServerAddress;
  auto broker_opts = [&](int port) {
    BrokerOptions o = broker_options(server, port);
    o.tcp_nodelay = table.broker_nodelay;
    o.cpu = -1;
    return o;
  };
  auto local_broker = net.on_server([&] { return std::make_unique<Broker>(broker_opts(1883)); });
  auto cloud_broker = net.on_server([&] {
    BrokerOptions cloud = broker_opts(kCloudPort);
    cloud.psk_keys = {{pid, pid}};
    cloud.users = {{kUser, kPassword}};
    return std::make_unique<Broker>(cloud);
  });
  auto local_receiver = net.on_server([&] { return std::make_unique<Receiver>(server, 1883); });
  const RawConfig cloud_config = cloud_raw_config(server, kCloudPort, pid);
  auto cloud_receiver = net.on_server([&] { return std::make_unique<Receiver>(server, kCloudPort, &cloud_config); });
  net.on_gateway([&] {
    const std::string doc = cloud_document(server, kCloudPort);
    struct Link {
      const char *name;
      const char *setting;
      std::function<void()> lib_start;
      RawConfig raw;
      std::function<void()> use;
      Receiver &receiver;
      std::chrono::milliseconds raw_pause;
    };
    Link links[] = {
        {"cloud", cloudlink::kNodelay.name,
         [doc] {
           std::string server_info = doc, will = R"({"cmd":"15","gwID":"benchgw"})";
           if (start_client(server_info, will, kGatewayId) != 0) fail("start_client failed");
         },
         cloud_config, [] { use_library(adapter::cloud_linked()); }, *cloud_receiver, 0ms},
        {"local", links::kLocalNodelay.name,
         [server] {
           std::string digest;
           start_client_local(0, kGatewayId, server.c_str(), 0, 0, digest);
         },
         local_raw_config("raw-local", server, "gw/will"), [] { use_library(adapter::local_linked()); },
         *local_receiver, 1000ms},
    };
    for (Link &link : links) {
      // Both defaults: the setting unset, the option not set.
      unsetenv(link.setting);
      link.raw.nodelay.reset();
      link.use();
      auto raw = [&] { raw_start(link.raw); };
      if (options.runs("connect")) {
        progress("  %s %s connect", c.name, link.name);
        connect_latency(lib_side(), link.lib_start);
        connect_latency(raw_side(), raw);
        Rounds lib, rawr;
        alternate_rounds(
            table.rounds, lib, rawr, [&] { return connects(lib_side(), link.lib_start, 5); },
            [&] { return connects(raw_side(), raw, 5, link.raw_pause); });
        table_row(options, c, link.name, "connect", lib, rawr);
      }
      if (options.runs("latency")) {
        for (const auto &[rate, count] : {std::pair{10, 100}, std::pair{50, 200}}) {
          progress("  %s %s QoS 1 at %d msg/s", c.name, link.name, rate);
          const std::chrono::milliseconds period(1000 / rate);
          Rounds lib, rawr;
          int round = 0;
          alternate_rounds(
              table.rounds, lib, rawr,
              [&] {
                return one_series(lib_side(), link.lib_start, link.receiver, count, period,
                                  "lib " + std::to_string(rate) + " " + std::to_string(round++));
              },
              [&] {
                return one_series(raw_side(), raw, link.receiver, count, period,
                                  "raw " + std::to_string(rate) + " " + std::to_string(round++));
              });
          table_row(options, c, link.name, "QoS 1 at " + std::to_string(rate) + " msg/s", lib, rawr);
        }
      }
    }
  });
}

std::vector<std::string> split(const std::string &line, char by) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, by)) fields.push_back(field);
  return fields;
}

std::string figure(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, ms >= 100 ? "%.0f" : ms >= 10 ? "%.1f" : ms >= 1 ? "%.2f" : "%.3f", ms);
  return text;
}

// Every condition in a child of its own, at once, each on its own share of
// the processors this program may use; then the table of their lines.
int run_table(const Options &options, const TableOptions &table) {
  std::vector<const Condition *> chosen;
  for (const Condition &c : testing_support::conditions())
    if (c.partition == std::chrono::seconds(0)) chosen.push_back(&c);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  TempDir dir;
  std::vector<std::pair<pid_t, std::string>> children;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::string results = dir.file(std::string(chosen[i]->name) + ".tsv");
    std::vector<std::string> args{"/proc/self/exe", "--table", "--condition", chosen[i]->name, "--results", results,
                                  "--rounds", std::to_string(table.rounds), "--broker",
                                  table.broker_nodelay ? "nodelay" : "default"};
    if (!options.only.empty()) args.insert(args.end(), {"--only", options.only});
    cpu_set_t share;
    CPU_ZERO(&share);
    for (std::size_t k = i; k < cpus.size(); k += chosen.size()) CPU_SET(cpus[k], &share);
    const pid_t pid = fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
      if (CPU_COUNT(&share) > 0) sched_setaffinity(0, sizeof share, &share);
      std::vector<char *> raw_args;
      for (auto &a : args) raw_args.push_back(a.data());
      raw_args.push_back(nullptr);
      execv("/proc/self/exe", raw_args.data());
      _exit(127);
    }
    children.emplace_back(pid, results);
  }
  int failed = 0;
  for (const auto &[pid, results] : children) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  std::printf("Brokers %s; library settings unset against raw libmosquitto's default; %d alternating rounds a side; "
              "medians of the rounds' p50 and p99 (ms). Lost: a ratio above 1.05.\n\n",
              table.broker_nodelay ? "with set_tcp_nodelay true" : "on their default settings", table.rounds);
  std::printf("| Condition | Link | Measure | Library p50 | Raw p50 | Ratio | Library p99 | Raw p99 | Ratio | Lost |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  int lost = 0, rows = 0;
  for (const auto &[pid, results] : children) {
    std::ifstream in(results);
    std::string line;
    while (std::getline(in, line)) {
      const auto f = split(line, '\t');
      if (f.size() < 7) continue;
      const double lp50 = std::stod(f[3]), rp50 = std::stod(f[4]), lp99 = std::stod(f[5]), rp99 = std::stod(f[6]);
      const double r50 = lp50 / rp50, r99 = lp99 / rp99;
      const bool is_lost = r50 > 1.05 || r99 > 1.05;
      lost += is_lost;
      ++rows;
      std::printf("| %s | %s | %s | %s | %s | %.3f | %s | %s | %.3f | %s |\n", f[0].c_str(), f[1].c_str(),
                  f[2].c_str(), figure(lp50).c_str(), figure(rp50).c_str(), r50, figure(lp99).c_str(),
                  figure(rp99).c_str(), r99, is_lost ? "**lost**" : "-");
      if (std::getenv("BENCH_VERBOSE") && f.size() > 7) progress("  %s %s %s: %s", f[0].c_str(), f[1].c_str(), f[2].c_str(), f[7].c_str());
    }
  }
  std::printf("\n%d rows, %d lost%s.\n", rows, lost, failed ? "; a condition failed" : "");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  // This program's own options first; the rest are the harness's.
  TableOptions table;
  std::vector<char *> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--table")
      table.table = true;
    else if (arg == "--condition" && i + 1 < argc)
      table.condition = argv[++i];
    else if (arg == "--broker" && i + 1 < argc)
      table.broker_nodelay = std::string(argv[++i]) == "nodelay";
    else if (arg == "--rounds" && i + 1 < argc)
      table.rounds = std::max(1, std::atoi(argv[++i]));
    else
      rest.push_back(argv[i]);
  }
  Options options = parse_options(static_cast<int>(rest.size()), rest.data());
  if (table.table && table.condition.empty()) return run_table(options, table);
  use_cloud_bench_settings();
  curl_global_init(CURL_GLOBAL_ALL);
  mosquitto_lib_init();
  // The setting and the option decide, not the harness's own switch.
  set_nodelay_by_hand(false);
  if (table.table) {
    QuietOutput quiet;
    table_condition(options, table, testing_support::condition(table.condition));
  } else {
    QuietOutput quiet;
    for (const Condition &c : testing_support::conditions()) {
      if (c.partition > std::chrono::seconds(0)) continue;
      if (options.smoke && std::string(c.name) != "Clean") continue;
      run_condition(options, c);
    }
  }
  mosquitto_lib_cleanup();
  curl_global_cleanup();
  return 0;
}
