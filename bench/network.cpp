// bench_network: cloudlink and locallink against libmosquitto and libcurl
// used directly, between two test hosts, in each shaped condition of the
// tests' table (clean, 300 +- 50 ms, 3 % loss, 64 kbit/s): JSON request
// and upload times, connect time and QoS 1 publish-to-delivery latency with
// Nagle's algorithm on and off, library and raw side by side in one run.
// Needs root (network namespaces).
#include <curl/curl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

}  // namespace

int main(int argc, char **argv) {
  Options options = parse_options(argc, argv);
  use_cloud_bench_settings();
  curl_global_init(CURL_GLOBAL_ALL);
  mosquitto_lib_init();
  // The setting and the option decide, not the harness's own switch.
  set_nodelay_by_hand(false);
  {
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
