// The fleet benchmark: N gateway-host processes against (a) one mosquitto
// with a TLS-PSK listener and (b) a 3-node RabbitMQ cluster with an stunnel
// TLS-PSK terminator in front of each node, and a server-info endpoint with
// Digest that spreads the gateways over the live nodes.
//
// It measures the time until all are connected, the memory of gateways and
// brokers, the reconnect storm after a broker restart (the largest share of
// the fleet in any 100 ms, counted at the broker's ports from a capture of
// the connects), the failover after a node is killed or goes silent (p50,
// p99, max, from each gateway's lines as they arrive), a restart of the
// whole cluster, and the QoS 1 messages published, delivered and dropped
// across all of it. The gateways run on gateway-host's defaults unless
// --gateway-args (or --failover, --retry) names others; every row that
// depends on them says which.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloudlink/settings.h"
#include "capture.h"
#include "cluster.h"
#include "endpoint.h"
#include "gateways.h"
#include "process.h"
#include "spawn.h"
#include "stats.h"
#include "stunnel.h"
#include "watcher.h"

namespace {

using namespace fleet;

struct Settings {
  std::string host;  // gateway-host
  int n = 50;
  bool mosquitto = true;
  bool rabbitmq = true;
  double rate = 1;  // local messages per second during the failover
  std::vector<std::string> gateway_args;  // beyond the cloud, id and local broker; none: the defaults
  std::string results;
  bool smoke = false;
  bool silent = false;       // also a node that stops answering (SIGSTOP)
  int net_ticktime = 8;      // the cluster's, for the silent node; 0: RabbitMQ's own (60 s)
  bool restart_all = false;  // also a restart of all the cluster's nodes at once
  // What the rows say of the gateways' settings.
  std::string config() const {
    if (gateway_args.empty()) return "defaults";
    std::string text;
    for (const auto &a : gateway_args) text += (text.empty() ? "" : " ") + a;
    return text;
  }
};

std::string random_text(std::size_t length) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[device() % (sizeof alphabet - 1)];
  return text;
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "fleet: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
}

class Table {
 public:
  explicit Table(std::string results) : results_(std::move(results)) {}
  void row(const std::string &broker, int n, const std::string &figure, const std::string &value,
           const std::string &target = "-", const std::string &met = "-") {
    std::string line = "| " + broker + " | " + std::to_string(n) + " | " + figure + " | " + value + " | " + target +
                       " | " + met + " |";
    lines_.push_back(line);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!results_.empty()) std::ofstream(results_, std::ios::app) << line << "\n";
  }

 private:
  std::string results_;
  std::vector<std::string> lines_;
};

std::string fixed(double value, int digits = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

bool wait_until(const std::function<bool()> &done, double timeout_s) {
  return testing_support::poll_until(done, std::chrono::milliseconds(static_cast<long>(timeout_s * 1000)),
                             std::chrono::milliseconds(20));
}

// The first time in `times` after `after`, or -1.
double first_after(const std::vector<double> &times, double after) {
  for (double t : times)
    if (t > after) return t;
  return -1;
}

struct Credentials {
  std::string http_user = "fleet", http_password = random_text(20);
  std::string broker_user = "fleet-gw", broker_password = random_text(20);
  PskKeys keys;  // identity (= gateway id) -> key text
};

std::string gateway_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "FLEET%04d", i);
  return id;
}

// Starts the fleet: gateway i with its own id, PSK identity and key, and
// the settings of the run.
void start_fleet(Fleet &fleet, const Settings &s, const Credentials &c, const std::string &url,
                 const std::string &local) {
  for (int i = 0; i < s.n; ++i) {
    const std::string id = gateway_id(i);
    std::vector<std::string> args{"--cloud", url, "--gwid", id};
    if (!local.empty()) args.insert(args.end(), {"--local", local});
    args.insert(args.end(), s.gateway_args.begin(), s.gateway_args.end());
    fleet.start(id, args,
                {{cloudlink::kPsk.name, testing_support::psk_hex(c.keys.at(id))},
                 {cloudlink::kPskIdentity.name, id},
                 {cloudlink::kHttpCredential.name, c.http_user + ":" + c.http_password}});
  }
}

bool all_connected(const Fleet &fleet, double after) {
  for (const auto &g : fleet.snapshot())
    if (first_after(g.connected, after) < 0) return false;
  return true;
}

std::size_t count_connected(const Fleet &fleet, double after) {
  std::size_t n = 0;
  for (const auto &g : fleet.snapshot()) n += first_after(g.connected, after) >= 0;
  return n;
}

// The gateways whose current run is on the broker port `port`: those a
// node's loss strikes.
std::vector<std::size_t> gateways_on(const Fleet &fleet, int port) {
  std::vector<std::size_t> on;
  const auto gateways = fleet.snapshot();
  for (std::size_t i = 0; i < gateways.size(); ++i)
    if (!gateways[i].connected_port.empty() && gateways[i].connected_port.back() == port) on.push_back(i);
  return on;
}

bool all_back(const Fleet &fleet, const std::vector<std::size_t> &which, double after) {
  const auto gateways = fleet.snapshot();
  for (std::size_t i : which)
    if (first_after(gateways[i].connected, after) < 0) return false;
  return true;
}

// Seconds from `after` to each gateway's first connection since, for those
// back.
std::vector<double> back_times(const Fleet &fleet, const std::vector<std::size_t> &which, double after) {
  std::vector<double> times;
  const auto gateways = fleet.snapshot();
  for (std::size_t i : which) {
    const double t = first_after(gateways[i].connected, after);
    if (t > 0) times.push_back(t - after);
  }
  return times;
}

void report_stragglers(const Fleet &fleet, double after) {
  int shown = 0;
  for (const auto &g : fleet.snapshot()) {
    if (first_after(g.connected, after) >= 0 || shown++ >= 3) continue;
    say("%s did not connect; its last lines:", g.id.c_str());
    for (const auto &line : g.tail) std::fprintf(stderr, "    %s\n", line.c_str());
  }
}

// Starts the fleet and waits until every gateway has connected once; the
// time that took is the first row of each broker.
void connect_fleet(Fleet &fleet, const Settings &s, const Credentials &c, const std::string &url,
                   const std::string &local, const std::string &b, Table &table) {
  say("%s: starting %d gateways", b.c_str(), s.n);
  const double t0 = now_seconds();
  start_fleet(fleet, s, c, url, local);
  const double spawned = now_seconds() - t0;
  if (!wait_until([&] { return all_connected(fleet, t0); }, 90 + s.n * 0.1)) {
    report_stragglers(fleet, t0);
    throw std::runtime_error(b + ": " + std::to_string(count_connected(fleet, t0)) + " of " + std::to_string(s.n) +
                             " gateways connected");
  }
  double last = 0;
  for (const auto &g : fleet.snapshot()) last = std::max(last, g.connected.front());
  table.row(b, s.n, "time until all connected (processes started in " + fixed(spawned, 1) + " s)",
            fixed(last - t0) + " s");
}

void memory_rows(Table &table, const std::string &broker, int n, const Fleet &fleet) {
  std::vector<double> rss, pss;
  for (const auto &g : fleet.snapshot()) {
    Memory m = memory_of(g.pid);
    rss.push_back(static_cast<double>(m.rss_kib) / 1024.0);
    pss.push_back(static_cast<double>(m.pss_kib) / 1024.0);
  }
  table.row(broker, n, "RSS per gateway (median / max)", fixed(quantile(rss, 0.5)) + " / " + fixed(quantile(rss, 1)) + " MiB");
  table.row(broker, n, "PSS per gateway (median / max)", fixed(quantile(pss, 0.5)) + " / " + fixed(quantile(pss, 1)) + " MiB");
}

std::string memory_text(pid_t pid) {
  Memory m = memory_of(pid);
  return fixed(static_cast<double>(m.rss_kib) / 1024.0, 1) + " / " + fixed(static_cast<double>(m.pss_kib) / 1024.0, 1) +
         " MiB";
}

// Counts per 100 ms from `from`, as text ("0 3 12 ...").
std::string histogram(const std::vector<double> &times, double from) {
  std::vector<int> counts;
  for (double t : times) {
    const std::size_t bucket = t < from ? 0 : static_cast<std::size_t>((t - from) / 0.1);
    if (bucket >= counts.size()) counts.resize(bucket + 1);
    ++counts[bucket];
  }
  std::string text;
  for (int c : counts) text += (text.empty() ? "" : " ") + std::to_string(c);
  return text;
}

// The reconnect storm as the broker's side saw it: the connects to `ports`
// between `from` and `to`, the largest share of the fleet in any 100 ms.
std::string storm_text(const Capture *capture, const std::set<int> &ports, double from, double to, int n) {
  if (!capture) return "not counted (no capture)";
  const std::vector<double> attempts = capture->attempts(ports, from, to);
  return fixed(100.0 * static_cast<double>(largest_in_window(attempts, 0.1)) / static_cast<double>(n), 1) + " % (" +
         std::to_string(attempts.size()) + " connects)";
}

// The capture of the connects to `ports`, or none (with a line) where
// tshark is missing or may not capture: the other rows still come.
std::unique_ptr<Capture> start_capture(const std::vector<int> &ports) {
  try {
    return std::make_unique<Capture>(ports);
  } catch (const std::exception &e) {
    say("no connects counted at the brokers: %s", e.what());
    return nullptr;
  }
}

// The connects per 100 ms, as text, or nothing without a capture.
std::string attempts_histogram(const Capture *capture, const std::set<int> &ports, double from, double to) {
  return capture ? histogram(capture->attempts(ports, from, to), from) : "(no capture)";
}

std::string spread(const std::vector<double> &times) {
  return fixed(quantile(times, 0.5)) + " / " + fixed(quantile(times, 0.99)) + " / " + fixed(quantile(times, 1)) + " s";
}

// A numbered QoS 1 stream from a device on the gateways' local broker, and
// a watcher at the cloud broker that counts what arrives.
struct Stream {
  Device &device;
  Watcher &watch;
  std::uint64_t received_before = 0, distinct_before = 0;
};

// How many of the device's messages 1..`last` the watcher has seen, over
// all gateways.
std::uint64_t delivered_up_to(const Watcher &watch, const std::string &prefix, std::uint64_t last) {
  std::uint64_t count = 0;
  for (const auto &[topic, payloads] : watch.distinct())
    for (const auto &p : payloads)
      if (p.compare(0, prefix.size(), prefix) == 0 && std::strtoull(p.c_str() + prefix.size(), nullptr, 10) <= last)
        ++count;
  return count;
}

// One row for a scenario, the device still publishing: of the messages it
// published until now, how many each gateway has delivered (waiting while
// that still grows), and the duplicates that came since the last such row.
void scenario_qos_row(Table &table, const std::string &b, int n, const std::string &scenario, Stream &stream) {
  const std::uint64_t published = stream.device.published();
  const std::uint64_t expected = published * static_cast<std::uint64_t>(n);
  std::uint64_t delivered = 0;
  for (int still = 0; still < 10 && delivered < expected;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t now = delivered_up_to(stream.watch, stream.device.prefix(), published);
    still = now == delivered ? still + 1 : 0;
    delivered = now;
  }
  const std::uint64_t received = stream.watch.received(), distinct = stream.watch.distinct_count();
  table.row(b, n, "QoS 1 after " + scenario + ": delivered of published x gateways; duplicates since the last row",
            std::to_string(delivered) + " of " + std::to_string(expected) + "; " +
                std::to_string((received - distinct) - (stream.received_before - stream.distinct_before)),
            "all", delivered >= expected ? "yes" : "**no**");
  stream.received_before = received;
  stream.distinct_before = distinct;
}

// The gateways' totals at their stop against what arrived: every accepted
// message arrives or is counted as dropped by the gateway that took it.
// `extra` and `extra_distinct`: what the watcher received, and how much of
// it distinct, before the stream (the cluster's routing probes).
void final_qos_rows(Table &table, const std::string &b, int n, Fleet &fleet, Stream &stream, std::uint64_t extra,
                    std::uint64_t extra_distinct) {
  stream.device.stop();
  scenario_qos_row(table, b, n, "all of it", stream);
  fleet.stop_all(15);
  std::uint64_t accepted = 0, delivered = 0, resent = 0, dropped = 0, missing = 0, totals = 0, arrived_all = 0;
  const auto seen = stream.watch.distinct();
  for (const auto &g : fleet.snapshot()) {
    if (!g.totals) continue;
    ++totals;
    accepted += g.accepted;
    delivered += g.delivered;
    resent += g.resent;
    dropped += g.dropped;
    auto it = seen.find("kt/dev/gw/" + g.id + "/data");
    const std::uint64_t arrived = it == seen.end() ? 0 : it->second.size();
    arrived_all += arrived;
    if (g.accepted > arrived + g.dropped) missing += g.accepted - arrived - g.dropped;
  }
  table.row(b, n, "QoS 1 in all: published by the device / accepted by the gateways",
            std::to_string(stream.device.published()) + " / " + std::to_string(accepted) + " (" +
                std::to_string(totals) + " gateways reported)");
  table.row(b, n, "QoS 1: delivered (distinct at the watcher) / acknowledged to the gateways / sent again",
            std::to_string(arrived_all) + " / " + std::to_string(delivered) + " / " + std::to_string(resent));
  table.row(b, n, "QoS 1: dropped with a line / lost without one", std::to_string(dropped) + " / " + std::to_string(missing),
            "0 lost", missing == 0 ? "yes" : "**no**");
  table.row(b, n, "QoS 1: received by the watcher in all / duplicates",
            std::to_string(stream.watch.received() - extra) + " / " +
                std::to_string((stream.watch.received() - extra) - (stream.watch.distinct_count() - extra_distinct)));
}

// Waits until every local link has subscribed, so that each gateway takes
// every message of the device.
void wait_local_subscribed(const Fleet &fleet) {
  wait_until([&] {
    for (const auto &g : fleet.snapshot())
      if (!g.local_subscribed) return false;
    return true;
  }, 60);
}

// ---- (a) one mosquitto ----------------------------------------------------

void run_mosquitto(const Settings &s, Table &table) {
  const std::string b = "mosquitto";
  Credentials c;
  for (int i = 0; i < s.n; ++i) c.keys[gateway_id(i)] = random_text(24);
  MosquittoPsk broker(c.keys, c.broker_user, c.broker_password);
  const std::unique_ptr<Capture> capture = start_capture({broker.port()});
  Watcher watch("127.0.0.1", broker.observer_port(), "kt/dev/gw/+/data");
  auto local = local_broker();
  // The health check connects to the observers' listener, so that the
  // capture at the gateways' port counts the gateways only.
  Endpoint endpoint({{"mosquitto", "127.0.0.1", broker.port(), "127.0.0.1", broker.observer_port()}}, c.http_user,
                    c.http_password, c.broker_user, c.broker_password);
  Fleet fleet(s.host);
  connect_fleet(fleet, s, c, endpoint.url(), local->address(), b, table);
  wait_local_subscribed(fleet);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  memory_rows(table, b, s.n, fleet);
  table.row(b, s.n, "broker RSS / PSS", memory_text(broker.pid()));

  Device device(local->address(), 1883, "gw/tesmorcc", "reading ", s.rate);
  Stream stream{device, watch};
  device.start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  say("%s: restarting the broker (%s)", b.c_str(), s.config().c_str());
  const double t_restart = now_seconds();
  broker.stop();
  broker.start();
  const double t_up = now_seconds();
  const bool back = wait_until([&] { return all_connected(fleet, t_restart); }, 90);
  const double t_back = now_seconds();
  std::vector<double> connected;
  double slowest = 0;
  for (const auto &g : fleet.snapshot()) {
    double t = first_after(g.connected, t_restart);
    if (t > 0) {
      connected.push_back(t);
      slowest = std::max(slowest, t - t_up);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the capture's last packets
  say("%s: connects at the broker per 100 ms from the stop: %s", b.c_str(),
      attempts_histogram(capture.get(), {broker.port()}, t_restart, t_back).c_str());
  say("%s: \"[cloud] connected\" lines per 100 ms after the broker was up: %s", b.c_str(),
      histogram(connected, t_up).c_str());
  table.row(b, s.n, "broker restart (down " + fixed(t_up - t_restart) + " s): back, the last after the broker was up",
            std::to_string(connected.size()) + " of " + std::to_string(s.n) + ", " + fixed(slowest) + " s", "all",
            back ? "yes" : "**no**");
  table.row(b, s.n, "reconnect storm at the broker (refusing TCP while down), largest share in any 100 ms (" +
                        s.config() + ")",
            storm_text(capture.get(), {broker.port()}, t_restart, t_back, s.n), "<= 10 %", "-");
  table.row(b, s.n, "the same, from the \"[cloud] connected\" lines (each stamped as it came)",
            fixed(100.0 * static_cast<double>(largest_in_window(connected, 0.1)) / static_cast<double>(s.n), 1) + " %");
  scenario_qos_row(table, b, s.n, "the broker restart", stream);
  final_qos_rows(table, b, s.n, fleet, stream, 0, 0);
}

// Node 1 stops answering (SIGSTOP to its VM): its kernel still accepts
// TCP, its connections stay open and silent, and only libmosquitto's
// keep-alive (60 s, the library's) notices unless the host has a detector
// of its own. The endpoint stops naming it at once, as a health check at
// the MQTT level would.
void silent_node(const Settings &s, Table &table, const std::string &b, RabbitCluster &cluster, Endpoint &endpoint,
                 Fleet &fleet, int terminator_port) {
  const std::vector<std::size_t> victims = gateways_on(fleet, terminator_port);
  say("%s: node 1 goes silent (%zu gateways on it)", b.c_str(), victims.size());
  const pid_t vm = cluster.vm_pid(1);
  endpoint.take_out(1);
  const double t_stop = now_seconds();
  ::kill(vm, SIGSTOP);
  const bool back = wait_until([&] { return all_back(fleet, victims, t_stop); }, 240);
  const std::vector<double> times = back_times(fleet, victims, t_stop);
  table.row(b, s.n,
            "silent node (SIGSTOP, terminator up; net_ticktime " +
                (s.net_ticktime > 0 ? std::to_string(s.net_ticktime) : std::string("60, RabbitMQ's own")) +
                "), its gateways back on a live node: p50 / p99 / max (" + s.config() + ")",
            std::to_string(times.size()) + " of " + std::to_string(victims.size()) + "; " + spread(times), "p99 <= 15 s",
            back && quantile(times, 0.99) <= 15 ? "yes" : "**no**");
  // The node is let go again, so that the cluster stops cleanly.
  ::kill(vm, SIGCONT);
}

// Every node of the cluster restarts at once, the terminators stay up.
void restart_all(const Settings &s, Table &table, const std::string &b, RabbitCluster &cluster, Endpoint &endpoint,
                 Fleet &fleet, const Capture *capture, const std::set<int> &terminator_ports) {
  say("%s: restarting all %d nodes at once", b.c_str(), cluster.size());
  const double t_stop = now_seconds();
  cluster.restart_all(300);
  const double t_up = now_seconds();
  for (int i = 0; i < cluster.size(); ++i) endpoint.put_back(static_cast<std::size_t>(i));
  // With the defaults a gateway may be in a backoff pause of up to
  // --retry-cap (300 s) when the cluster comes back. A gateway may also be
  // back on a node that listened before the last one did: back at 0 s.
  const bool back = wait_until([&] { return all_connected(fleet, t_stop); }, 420);
  const double t_back = now_seconds();
  std::vector<double> times;
  for (const auto &g : fleet.snapshot()) {
    const double t = first_after(g.connected, t_stop);
    if (t > 0) times.push_back(std::max(0.0, t - t_up));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  table.row(b, s.n, "all nodes restarted at once: MQTT away (stop and start of the nodes)", fixed(t_up - t_stop, 1) + " s");
  table.row(b, s.n, "the same: gateways back after the nodes listened, p50 / p99 / max (" + s.config() + ")",
            std::to_string(times.size()) + " of " + std::to_string(s.n) + "; " + spread(times), "all",
            back ? "yes" : "**no**");
  say("%s: connects at the terminators per 100 ms after the nodes listened: %s", b.c_str(),
      attempts_histogram(capture, terminator_ports, t_up, t_back).c_str());
  table.row(b, s.n, "reconnect storm at the terminators (live, nodes back), largest share in any 100 ms (" +
                        s.config() + "); while the nodes were away",
            storm_text(capture, terminator_ports, t_up, t_back, s.n) + "; " +
                storm_text(capture, terminator_ports, t_stop, t_up, s.n),
            "<= 10 %", "-");
}

// ---- (b) a RabbitMQ cluster behind stunnel --------------------------------

void run_rabbitmq(const Settings &s, Table &table) {
  const std::string b = "RabbitMQ 3 nodes + stunnel";
  Credentials c;
  for (int i = 0; i < s.n; ++i) c.keys[gateway_id(i)] = random_text(24);
  say("%s: starting the cluster", b.c_str());
  RabbitCluster cluster(3, c.broker_user, c.broker_password, s.net_ticktime);
  std::vector<std::unique_ptr<testing_support::Stunnel>> terminators;
  std::vector<NodeAddress> nodes;
  std::set<int> terminator_ports;
  std::vector<int> captured;
  for (int i = 0; i < cluster.size(); ++i) {
    terminators.push_back(std::make_unique<testing_support::Stunnel>(c.keys, "127.0.0.1", cluster.mqtt_port(i)));
    nodes.push_back({cluster.name(i), "127.0.0.1", terminators.back()->port(), "127.0.0.1", cluster.mqtt_port(i)});
    terminator_ports.insert(terminators.back()->port());
    captured.push_back(terminators.back()->port());
  }
  const std::unique_ptr<Capture> capture = start_capture(captured);
  // Routing across the cluster: a message published on node 0 reaches a
  // watcher on node 2, where the stream is watched (node 0 is the one
  // that dies).
  Watcher watch("127.0.0.1", cluster.mqtt_port(2), "kt/dev/gw/+/data", c.broker_user, c.broker_password);
  {
    Device probe("127.0.0.1", cluster.mqtt_port(0), "kt/dev/gw/probe/data", "probe", 1, c.broker_user,
                 c.broker_password);
    if (!wait_until([&] {
          probe.publish_once("probe");
          return wait_until([&] { return watch.seen("kt/dev/gw/probe/data", "probe"); }, 1);
        }, 30))
      throw std::runtime_error("the cluster does not route between its nodes");
  }
  const std::uint64_t probes = watch.received(), distinct_probes = watch.distinct_count();
  auto local = local_broker();
  Endpoint endpoint(nodes, c.http_user, c.http_password, c.broker_user, c.broker_password);
  Fleet fleet(s.host);
  connect_fleet(fleet, s, c, endpoint.url(), local->address(), b, table);
  wait_local_subscribed(fleet);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  memory_rows(table, b, s.n, fleet);
  for (int i = 0; i < cluster.size(); ++i) {
    table.row(b, s.n, "node " + std::to_string(i) + " RSS / PSS (Erlang VM)", memory_text(cluster.vm_pid(i)));
    table.row(b, s.n, "terminator " + std::to_string(i) + " RSS / PSS (stunnel)", memory_text(terminators[i]->pid()));
  }

  // A steady QoS 1 stream through every gateway, and node 0 dies under it.
  Device device(local->address(), 1883, "gw/tesmorcc", "reading ", s.rate);
  Stream stream{device, watch, probes, distinct_probes};
  device.start();
  std::this_thread::sleep_for(std::chrono::seconds(s.smoke ? 2 : 4));
  // The node dies under a fleet at rest: gateway-host counts a run as good
  // (and a failover from it as a move, started at once) only once its
  // connection has lasted 10 s, as every connection of a fleet in service has.
  double last_connect = 0;
  for (const auto &g : fleet.snapshot())
    if (!g.connected.empty()) last_connect = std::max(last_connect, g.connected.back());
  const double settle = last_connect + 12 - now_seconds();
  if (settle > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(settle * 1000)));
  const std::vector<std::size_t> victims = gateways_on(fleet, terminators[0]->port());
  say("%s: killing node 0 (%zu gateways on it); its terminator stays up", b.c_str(), victims.size());
  const double t_kill = now_seconds();
  cluster.kill(0);
  const bool back = wait_until([&] { return all_back(fleet, victims, t_kill); }, 90);
  const std::vector<double> failover = back_times(fleet, victims, t_kill);
  std::size_t timer_ended = 0;
  {
    auto gateways = fleet.snapshot();
    for (std::size_t i : victims) timer_ended += gateways[i].ended_by_timer > 0;
  }
  const double p99 = quantile(failover, 0.99);
  table.row(b, s.n, "node killed behind its terminator: gateways of it back on a live node",
            std::to_string(failover.size()) + " of " + std::to_string(victims.size()) + " (" +
                std::to_string(timer_ended) + " ended by the failover timer)",
            "all", back ? "yes" : "**no**");
  table.row(b, s.n, "failover time p50 / p99 / max (" + s.config() + ")", spread(failover), "p99 < 8 s",
            p99 < 8 && back ? "yes" : "**no**");
  std::vector<double> asked, relative_asked, timer_lines;
  for (double t : endpoint.answers())
    if (t > t_kill) {
      asked.push_back(t);
      relative_asked.push_back(t - t_kill);
    }
  {
    auto gateways = fleet.snapshot();
    for (std::size_t i : victims) {
      double t = first_after(gateways[i].timer_ended, t_kill);
      if (t > 0) timer_lines.push_back(t - t_kill);
    }
  }
  // Where the failover time goes: the timer, the end of the run and the
  // pause before the fetch, the connect through the terminator.
  table.row(b, s.n, "failover steps p50 / p99 after the kill: timer line; server info fetched (" + s.config() + ")",
            fixed(quantile(timer_lines, 0.5)) + " / " + fixed(quantile(timer_lines, 0.99)) + " s; " +
                fixed(quantile(relative_asked, 0.5)) + " / " + fixed(quantile(relative_asked, 0.99)) + " s");
  table.row(b, s.n, "server-info requests of the failover, largest share in any 100 ms",
            fixed(100.0 * static_cast<double>(largest_in_window(asked, 0.1)) /
                      static_cast<double>(std::max<std::size_t>(asked.size(), 1)), 1) + " % of " +
                std::to_string(asked.size()));
  {
    // The rest of the way, per struck gateway: the end of the run (the
    // host's "starting again" line), the connects at the live terminators
    // (the capture: only the struck gateways connect there now), CONNACK
    // (the "connected" line) and SUBACK.
    // The last SUBACK lines may come after the last connected one.
    wait_until([&] {
      const auto gateways = fleet.snapshot();
      for (std::size_t i : victims)
        if (first_after(gateways[i].subscribed, t_kill) < 0) return false;
      return true;
    }, 30);
    std::vector<double> ended, connected, subscribed;
    auto gateways = fleet.snapshot();
    for (std::size_t i : victims) {
      const double e = first_after(gateways[i].run_ended, t_kill), c = first_after(gateways[i].connected, t_kill),
                   u = first_after(gateways[i].subscribed, t_kill);
      if (e > 0) ended.push_back(e - t_kill);
      if (c > 0) connected.push_back(c - t_kill);
      if (u > 0) subscribed.push_back(u - t_kill);
    }
    std::set<int> live(terminator_ports);
    live.erase(terminators[0]->port());
    std::vector<double> connects;
    if (capture)
      for (double t : capture->attempts(live, t_kill, now_seconds())) connects.push_back(t - t_kill);
    auto two = [](const std::vector<double> &v) {
      return fixed(quantile(v, 0.5)) + " / " + fixed(quantile(v, 0.99)) + " s";
    };
    table.row(b, s.n,
              "failover steps p50 / p99 after the kill: run ended; connects at the live terminators; connected "
              "(CONNACK); subscribed (SUBACK) (" + s.config() + ")",
              two(ended) + "; " + (capture ? two(connects) + " (" + std::to_string(connects.size()) + ")" : "-") + "; " +
                  two(connected) + "; " + two(subscribed));
  }
  scenario_qos_row(table, b, s.n, "the node kill", stream);

  if (s.silent) {
    silent_node(s, table, b, cluster, endpoint, fleet, terminators[1]->port());
    scenario_qos_row(table, b, s.n, "the silent node", stream);
  }
  if (s.restart_all) {
    restart_all(s, table, b, cluster, endpoint, fleet, capture.get(), terminator_ports);
    scenario_qos_row(table, b, s.n, "the restart of all nodes", stream);
  }
  final_qos_rows(table, b, s.n, fleet, stream, probes, distinct_probes);
}

void usage() {
  std::fprintf(stderr,
               "usage: bench_fleet --host PATH [--n N] [--broker mosquitto|rabbitmq|both] [--rate MSG/S]\n"
               "                   [--gateway-args 'ARGS'] [--failover S] [--retry S] [--results FILE]\n"
               "                   [--smoke] [--silent] [--net-ticktime S] [--restart-all]\n");
}

}  // namespace

int main(int argc, char **argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") s.host = value();
    else if (a == "--n") s.n = std::atoi(value().c_str());
    else if (a == "--rate") s.rate = std::atof(value().c_str());
    else if (a == "--failover" || a == "--retry") {
      s.gateway_args.push_back(a);
      s.gateway_args.push_back(value());
    } else if (a == "--gateway-args") {
      std::istringstream words(value());
      for (std::string w; words >> w;) s.gateway_args.push_back(w);
    }
    else if (a == "--net-ticktime") s.net_ticktime = std::atoi(value().c_str());
    else if (a == "--restart-all") s.restart_all = true;
    else if (a == "--results") s.results = value();
    else if (a == "--smoke") s.smoke = true;
    else if (a == "--silent") s.silent = true;
    else if (a == "--broker") {
      std::string which = value();
      s.mosquitto = which == "mosquitto" || which == "both";
      s.rabbitmq = which == "rabbitmq" || which == "both";
    } else {
      usage();
      return 2;
    }
  }
  if (s.smoke) s.n = std::min(s.n, 6);
  if (s.host.empty() || s.n < 2 || s.rate <= 0) {
    usage();
    return 2;
  }
  // A thousand gateways hold a few thousand descriptors in the brokers,
  // terminators and this harness; the children inherit the limit.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 1 << 16));
  setrlimit(RLIMIT_NOFILE, &limit);
  signal(SIGPIPE, SIG_IGN);

  Table table(s.results);
  try {
    if (s.mosquitto) run_mosquitto(s, table);
    if (s.rabbitmq) run_rabbitmq(s, table);
  } catch (const std::exception &e) {
    say("FAILED: %s", e.what());
    return 1;
  }
  return 0;
}
