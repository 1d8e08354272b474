// bench_cloud: cloudlink against libmosquitto and libcurl used directly.
// Upload, HTTP round trip, connect latency, memory, publish throughput and
// start/stop cycles, each side by side in this one run.
#include <curl/curl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud_http.h"
#include "cloudlink.h"
#include "harness.h"
#include "linked.h"
#include "mqtt_bench.h"
#include "settings_env.h"

using namespace bench;

namespace {

void upload_benchmarks(const Options &options, const SinkServer &server) {
  TempDir dir;
  const std::size_t big = options.smoke ? 4 : 256, small = options.smoke ? 1 : 64;
  const std::string big_file = make_file(dir, "big.bin", big << 20);
  const std::string small_file = make_file(dir, "small.bin", small << 20);
  const std::string url = server.url("/upload");
  std::vector<double> lib_rss, curl_rss;
  Paired paired = alternate(
      options.smoke ? 1 : 9,
      [&] {
        Upload u = upload_with_library(options, big_file, big << 20, url);
        lib_rss.push_back(static_cast<double>(u.max_rss_kib));
        return u.mib_per_s;
      },
      [&] {
        Upload u = upload_with_curl(dir, big_file, big << 20, url);
        curl_rss.push_back(static_cast<double>(u.max_rss_kib));
        return u.mib_per_s;
      });
  write_row(options, {"upload_file " + std::to_string(big) + " MiB vs curl -F", median(paired.lib),
                      median(paired.raw), "MiB/s", true, 0.95});

  std::vector<double> lib_small, curl_small;
  for (int i = 0; i < (options.smoke ? 1 : 3); ++i) {
    lib_small.push_back(static_cast<double>(upload_with_library(options, small_file, small << 20, url).max_rss_kib));
    curl_small.push_back(static_cast<double>(upload_with_curl(dir, small_file, small << 20, url).max_rss_kib));
  }
  const double lib_growth = median(lib_rss) - median(lib_small);
  const double curl_growth = median(curl_rss) - median(curl_small);
  auto text = [&](double small_kib, double big_kib) {
    char t[96];
    std::snprintf(t, sizeof t, "%.0f / %.0f KiB", small_kib, big_kib);
    return std::string(t);
  };
  // Streaming from the file keeps the peak flat; a few hundred KiB of
  // allocator noise aside, anything that scales with the file shows here.
  write_note(options,
             "upload peak RSS, " + std::to_string(small) + " / " + std::to_string(big) + " MiB file (process)",
             text(median(lib_small), median(lib_rss)), text(median(curl_small), median(curl_rss)),
             "independent of size", lib_growth < 1024 ? "yes" : "**no**");
  (void)curl_growth;
}

// ---- HTTP round trip --------------------------------------------------

void http_benchmarks(const Options &options, const SinkServer &server) {
  const std::string url = server.url("/serverinfo");
  char params[] = R"({"gwid":"benchgw","version":"1.0.0","cmd":"deviceBoot"})";
  const int requests = options.smoke ? 2 : 40;
  static char response[65537];
  auto library = [&] {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      std::memset(response, 0, sizeof response);
      if (getserver_info(url.c_str(), params, response) != 0 || received_in(response) < 0)
        fail("getserver_info failed");
    }
    return seconds_between(start, Clock::now()) / requests * 1000;
  };
  auto raw = [&] {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      std::string body;
      if (raw_json_post(url.c_str(), params, "cmd:deviceBoot", body) != 0 || received_in(body) < 0) fail("raw request failed");
    }
    return seconds_between(start, Clock::now()) / requests * 1000;
  };
  library();
  raw();
  Paired paired = alternate(options.smoke ? 1 : 51, library, raw);
  write_row(options, {"getserver_info round trip (Digest)", median(paired.lib), median(paired.raw), "ms", false,
                      1.05});
}

// ---- MQTT -------------------------------------------------------------

void mqtt_benchmarks(const Options &options) {
  const std::string pid = std::to_string(getpid());
  // The library's default pre-shared key and identity: the process id.
  BrokerOptions broker_setup = broker_options("127.0.0.1", 0);
  broker_setup.psk_keys = {{pid, pid}};
  broker_setup.users = {{kUser, kPassword}};
  Broker broker(broker_setup);
  const std::string doc = cloud_document("127.0.0.1", broker.port());

  use_library(adapter::cloud_linked());

  auto lib_start = [&] {
    std::string server_info = doc;
    std::string will = R"({"cmd":"15","gwID":"benchgw"})";
    if (start_client(server_info, will, kGatewayId) != 0) fail("start_client failed");
  };
  const RawConfig config = cloud_raw_config("127.0.0.1", broker.port(), pid);
  auto raw = [&] { raw_start(config); };

  const int cycles = options.smoke ? 20 : 1000;
  link_benchmarks(options,
                  {"cloud", "cloudlink", "start_client to connect handler (TLS-PSK, password)", "data_publish",
                   options.smoke ? 1 : 31, 0ms, options.smoke ? 1 : 5, cycles, cycles / 10},
                  lib_start, raw);

  if (options.runs("connect") || options.runs("latency")) {
    progress("cloud: broker on its defaults");
    BrokerOptions defaults_setup = broker_setup;
    defaults_setup.tcp_nodelay = false;
    Broker defaults(defaults_setup);
    const std::string defaults_doc = cloud_document("127.0.0.1", defaults.port());
    auto lib_defaults = [&] {
      std::string server_info = defaults_doc;
      std::string will = R"({"cmd":"15","gwID":"benchgw"})";
      if (start_client(server_info, will, kGatewayId) != 0) fail("start_client failed");
    };
    const RawConfig raw_defaults = cloud_raw_config("127.0.0.1", defaults.port(), pid);
    Receiver receiver("127.0.0.1", defaults.port(), &raw_defaults);
    default_broker_benchmarks(options, "start_client to connect handler (TLS-PSK, password)", "cloud",
                              cloudlink::kNodelay.name, lib_defaults, raw_defaults, receiver, options.smoke ? 1 : 15,
                              0ms);
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options options = parse_options(argc, argv);
  use_cloud_bench_settings();
  curl_global_init(CURL_GLOBAL_ALL);
  {
    SinkServer server(options.bin_dir, kUser, kPassword);
    QuietOutput quiet;
    // Processes first: once a start function has run, SIGCHLD handling is
    // the library's until restored.
    if (options.runs("upload")) {
      progress("cloud: upload");
      upload_benchmarks(options, server);
    }
    if (options.runs("http")) {
      progress("cloud: HTTP round trip");
      http_benchmarks(options, server);
    }
  }
  {
    QuietOutput quiet;
    mqtt_benchmarks(options);
  }
  curl_global_cleanup();
  return 0;
}
