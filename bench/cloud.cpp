// bench_cloud: cloudlink against libmosquitto and libcurl used directly.
// Upload, HTTP round trip, connect latency, memory, publish throughput and
// start/stop cycles, each side by side in this one run.
#include <curl/curl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cloudlink.h"
#include "harness.h"
#include "mqtt_bench.h"

using namespace bench;

namespace {

constexpr const char *kUser = "bench";
constexpr const char *kPassword = "secret";
constexpr const char *kToken = "123456";
constexpr const char *kGatewayId = "benchgw";

// ---- upload ----------------------------------------------------------

std::string make_file(const TempDir &dir, const std::string &name, std::size_t mib) {
  std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  unsigned state = 12345;
  for (char &c : block) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return path;
}

// The number of body bytes that the sink reports in its answer.
long long received_in(const std::string &answer) {
  std::size_t at = answer.find("\"received\":");
  return at == std::string::npos ? -1 : std::atoll(answer.c_str() + at + 11);
}

struct Upload {
  double mib_per_s;
  long max_rss_kib;
};

// In a process of its own, like curl: both sides pay a process start, and
// the peak resident set is the upload's alone.
Upload upload_with_library(const Options &options, const std::string &file, std::size_t mib,
                           const std::string &url) {
  ExitInfo exit = run_to_end({options.bin_dir + "/bench_upload_host", file, url}, "/dev/null");
  if (exit.code != 0) fail("upload_file did not deliver the whole file (exit %d)", exit.code);
  return {static_cast<double>(mib) / exit.seconds, exit.max_rss_kib};
}

Upload upload_with_curl(const TempDir &dir, const std::string &file, std::size_t mib, const std::string &url) {
  const std::string answer = dir.file("curl-answer");
  // The same form, the same Digest credential and no Expect header; -v so
  // that curl writes its trace like the library's transfer does.
  ExitInfo exit = run_to_end({find_program("curl"), "-sS", "-v", "--digest", "-u",
                              std::string(kUser) + ":" + kPassword, "-H", "Expect:", "-F", "filename=@" + file,
                              "-F", "type=application/octet-stream", "-F", std::string("token=") + kToken, "-F",
                              std::string("deviceId=") + kGatewayId, "-F", "submit=upload", "-o", answer, url},
                             "/dev/null");
  if (exit.code != 0 || received_in(read_file(answer)) < static_cast<long long>(mib << 20))
    fail("curl -F did not deliver the whole file (exit %d)", exit.code);
  return {static_cast<double>(mib) / exit.seconds, exit.max_rss_kib};
}

void upload_benchmarks(const Options &options, const HttpServer &server) {
  TempDir dir;
  const std::size_t big = options.smoke ? 4 : 256, small = options.smoke ? 1 : 64;
  const std::string big_file = make_file(dir, "big.bin", big);
  const std::string small_file = make_file(dir, "small.bin", small);
  const std::string url = server.url("/upload");
  std::vector<double> lib_rss, curl_rss;
  Paired paired = alternate(
      options.smoke ? 1 : 9,
      [&] {
        Upload u = upload_with_library(options, big_file, big, url);
        lib_rss.push_back(static_cast<double>(u.max_rss_kib));
        return u.mib_per_s;
      },
      [&] {
        Upload u = upload_with_curl(dir, big_file, big, url);
        curl_rss.push_back(static_cast<double>(u.max_rss_kib));
        return u.mib_per_s;
      });
  write_row(options, {"upload_file " + std::to_string(big) + " MiB vs curl -F", median(paired.lib),
                      median(paired.raw), "MiB/s", true, 0.95});

  std::vector<double> lib_small, curl_small;
  for (int i = 0; i < (options.smoke ? 1 : 3); ++i) {
    lib_small.push_back(static_cast<double>(upload_with_library(options, small_file, small, url).max_rss_kib));
    curl_small.push_back(static_cast<double>(upload_with_curl(dir, small_file, small, url).max_rss_kib));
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

std::size_t raw_sink(char *data, std::size_t size, std::size_t count, void *dest) {
  std::string *body = static_cast<std::string *>(dest);
  body->append(data, size * count);
  return size * count;
}

// What getserver_info does, with libcurl's easy interface directly: the same
// header lines and options, a fresh handle per request.
int raw_getserver_info(const char *url, char *params, std::string &body) {
  CURL *handle = curl_easy_init();
  if (!handle) return 4;
  curl_slist *headers = curl_slist_append(nullptr, "cmd:deviceBoot");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "User-Agent: ktgw");
  char error[CURL_ERROR_SIZE + 1] = {};
  const std::string credential = std::string(kUser) + ":" + kPassword;
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  curl_easy_setopt(handle, CURLOPT_USERPWD, credential.c_str());
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, raw_sink);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, params);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(params)));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  // As careful a host as the library: redirects to http and https only.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CURLcode outcome = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return outcome == CURLE_OK && status == 200 ? 0 : 4;
}

void http_benchmarks(const Options &options, const HttpServer &server) {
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
      if (raw_getserver_info(url.c_str(), params, body) != 0 || received_in(body) < 0) fail("raw request failed");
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

std::string document(int port) {
  return R"({"resultCode":"0","data":{"deviceKey":"bench-device","mqsUrl":{"host":"127.0.0.1","port":")" +
         std::to_string(port) + R"(","user":")" + kUser + R"(","passwd":")" + kPassword +
         R"("}},"mqsUrl":{"ssl":1,"qos":0,"encrypt":0}})";
}

void lib_set_qos(int qos) { __atomic_store_n(&ud.topic_qos, qos, __ATOMIC_RELAXED); }
mosquitto *lib_client() { return __atomic_load_n(&mosq, __ATOMIC_SEQ_CST); }

void mqtt_benchmarks(const Options &options) {
  const std::string pid = std::to_string(getpid());
  // The library's default pre-shared key and identity: the process id.
  BrokerOptions broker_setup = broker_options("127.0.0.1", 0);
  broker_setup.psk_keys = {{pid, pid}};
  broker_setup.users = {{kUser, kPassword}};
  Broker broker(broker_setup);
  const std::string doc = document(broker.port());

  use_library(data_publish, subscribe, disconnect_server, lib_set_qos, lib_client);
  const SideHandlers h = handlers_of(0);
  register_collback(h.connect, h.message, h.subscribe, h.log, h.disconnect, h.publish);

  auto lib_start = [&] {
    std::string server_info = doc;
    std::string will = R"({"cmd":"15","gwID":"benchgw"})";
    if (start_client(server_info, will, kGatewayId) != 0) fail("start_client failed");
  };
  RawConfig config;
  config.id = std::string("raw/") + kGatewayId;
  config.host = "127.0.0.1";
  config.port = broker.port();
  config.keepalive = 60;
  config.will_topic = std::string("kt/dev/gw/") + kGatewayId + "/will";
  config.will_payload = R"({"cmd":"15","gwID":"benchgw"})";
  config.will_qos = 1;
  config.username = kUser;
  config.password = kPassword;
  config.psk_key = pid;
  config.psk_identity = pid;
  auto raw = [&] { raw_start(config); };

  const int cycles = options.smoke ? 20 : 1000;
  link_benchmarks(options,
                  {"cloud", "cloudlink", "start_client to connect handler (TLS-PSK, password)", "data_publish",
                   options.smoke ? 1 : 31, 0ms, options.smoke ? 1 : 5, cycles, cycles / 10},
                  lib_start, raw);
}

}  // namespace

int main(int argc, char **argv) {
  Options options = parse_options(argc, argv);
  // The defaults under test: the process id as pre-shared key and identity.
  unsetenv("CLOUDLINK_PSK");
  unsetenv("CLOUDLINK_PSK_IDENTITY");
  setenv("CLOUDLINK_HTTP_CREDENTIAL", (std::string(kUser) + ":" + kPassword).c_str(), 1);
  setenv("CLOUDLINK_UPLOAD_TOKEN", kToken, 1);
  curl_global_init(CURL_GLOBAL_ALL);
  {
    HttpServer server(options.bin_dir, kUser, kPassword);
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
