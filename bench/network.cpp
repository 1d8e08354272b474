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
#include "locallink.h"
#include "mqtt_bench.h"
#include "test_network.h"

using namespace bench;
using testing_support::Condition;
using testing_support::TestNetwork;

namespace {

constexpr int kCloudPort = 8883;
constexpr const char *kLatencyTopic = "bench/latency";

std::string label(const Condition &c, const std::string &what) { return std::string("[") + c.name + "] " + what; }

// ---- HTTP ---------------------------------------------------------------

void http_rows(const Options &options, const Condition &c, const HttpServer &server) {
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

void upload_rows(const Options &options, const Condition &c, const HttpServer &server) {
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

// An observer beside the broker: when each message of the latency series
// arrived.
class Receiver {
 public:
  // `auth`: the credentials of a client of the cloud broker, if it is one.
  Receiver(const std::string &host, int port, const RawConfig *auth = nullptr) {
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) fail("receiver not created");
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    if (auth) {
      mosquitto_username_pw_set(client_, auth->username->c_str(), auth->password->c_str());
      mosquitto_tls_psk_set(client_, auth->psk_key->c_str(), auth->psk_identity->c_str(), nullptr);
    }
    mosquitto_connect_callback_set(client_, [](mosquitto *m, void *, int) {
      mosquitto_subscribe(m, nullptr, kLatencyTopic, 1);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto *, void *self, int, int, const int *) {
      static_cast<Receiver *>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(client_, [](mosquitto *, void *self, const mosquitto_message *m) {
      auto *r = static_cast<Receiver *>(self);
      std::lock_guard<std::mutex> lock(r->mutex_);
      r->arrivals_.emplace(std::string(static_cast<const char *>(m->payload), m->payloadlen), Clock::now());
    });
    if (mosquitto_connect(client_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) fail("receiver cannot connect");
    mosquitto_loop_start(client_);
    if (!poll_until([&] { return subscribed_.load(); }, 10000ms)) fail("receiver not subscribed");
  }
  ~Receiver() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }
  std::optional<Clock::time_point> arrival(const std::string &payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = arrivals_.find(payload);
    if (at == arrivals_.end()) return std::nullopt;
    return at->second;
  }

 private:
  mosquitto *client_;
  std::atomic<bool> subscribed_{false};
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> arrivals_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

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
  const int count = options.smoke ? 10 : 100;
  std::vector<double> lib_ms, raw_ms;
  {
    Connection lib(lib_side(), link.lib_start, false);
    Connection raw(raw_side(), [&] { raw_start(link.raw); }, false);
    lib_side().set_qos(1);
    raw_side().set_qos(1);
    std::vector<std::pair<std::string, Clock::time_point>> sent[2];
    const auto start = Clock::now();
    pin_thread(placement().host);
    for (int i = 0; i < count; ++i) {
      for (int s = 0; s < 2; ++s) {
        std::this_thread::sleep_until(start + i * 100ms + s * 50ms);
        const std::string payload = std::string(s ? "raw " : "lib ") + nagle + " " + std::to_string(i);
        const auto at = Clock::now();
        if (sides[s].publish(payload.c_str(), kLatencyTopic) != MOSQ_ERR_SUCCESS) fail("%s publish failed", sides[s].name);
        sent[s].emplace_back(payload, at);
      }
    }
    unpin_thread();
    for (int s = 0; s < 2; ++s)
      for (const auto &[payload, at] : sent[s]) {
        std::optional<Clock::time_point> arrived;
        poll_until([&] { return (arrived = receiver.arrival(payload)).has_value(); }, 30000ms);
        if (!arrived) fail("%s: message %s never arrived", link.name, payload.c_str());
        (s ? raw_ms : lib_ms).push_back(seconds_between(at, *arrived) * 1000);
      }
    lib_side().set_qos(0);
    raw_side().set_qos(0);
  }
  const std::string what = std::string(link.name) + " QoS 1 publish to delivery, " + nagle;
  write_row(options, {label(c, what + ", p50"), percentile(lib_ms, 0.5), percentile(raw_ms, 0.5), "ms", false, 1.05});
  write_row(options, {label(c, what + ", p99"), percentile(lib_ms, 0.99), percentile(raw_ms, 0.99), "ms", false, 1.05});
}

void connect_rows(const Options &options, const Condition &c, LinkUnderTest &link, bool nodelay) {
  setenv(link.setting.name, nodelay ? "1" : "0", 1);
  link.raw.nodelay = nodelay;
  latency_benchmark(options, label(c, link.connect_label + (nodelay ? ", TCP_NODELAY 1" : ", TCP_NODELAY 0")),
                    link.lib_start, [&] { raw_start(link.raw); }, options.smoke ? 1 : 9);
}

void lib_set_qos_cloud(int qos) { __atomic_store_n(&ud.topic_qos, qos, __ATOMIC_RELAXED); }
mosquitto *lib_client_cloud() { return __atomic_load_n(&mosq, __ATOMIC_SEQ_CST); }
void lib_set_qos_local(int qos) { __atomic_store_n(&ud_local.topic_qos, qos, __ATOMIC_RELAXED); }
mosquitto *lib_client_local() { return __atomic_load_n(&mosq_local, __ATOMIC_SEQ_CST); }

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
  auto http = net.on_server([&] { return std::make_unique<HttpServer>(options.bin_dir, kUser, kPassword, server); });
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
                        [] {
                          use_library(data_publish, subscribe, disconnect_server, lib_set_qos_cloud, lib_client_cloud);
                          const SideHandlers h = handlers_of(0);
                          register_collback(h.connect, h.message, h.subscribe, h.log, h.disconnect, h.publish);
                        }};
    LinkUnderTest local{"local", links::kLocalNodelay, "start_client_local to connect handler",
                        [server] {
                          std::string digest;
                          start_client_local(0, kGatewayId, server.c_str(), 0, 0, digest);
                        },
                        local_raw_config("raw-local", server, "gw/will"),
                        [] {
                          use_library(data_publish_local, subscribe_local, disconnect_local, lib_set_qos_local,
                                      lib_client_local);
                          const SideHandlers h = handlers_of(0);
                          register_collback_local(h.connect, h.message, h.subscribe, h.log, h.disconnect, h.publish);
                        }};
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
