// The cloud link's HTTP side as the benchmarks drive it: the credentials of
// the benchmark servers, the raw libcurl twin of the JSON requests, uploads
// by the library and by curl in processes of their own, and the raw twin of
// start_client's client.
#pragma once

#include <cstddef>
#include <string>

#include "harness.h"
#include "mqtt_bench.h"

namespace bench {

constexpr const char *kUser = "bench";
constexpr const char *kPassword = "secret";
constexpr const char *kToken = "123456";
constexpr const char *kGatewayId = "benchgw";

// The settings under test: the process id as pre-shared key and identity
// (the library's defaults), the benchmark servers' credential and token.
void use_cloud_bench_settings();

// `bytes` of a fixed pseudo-random pattern in `name` of `dir`; its path.
std::string make_file(const TempDir &dir, const std::string &name, std::size_t bytes);

// The number of body bytes that the sink reports in its answer.
long long received_in(const std::string &answer);

// What the JSON requests do, with libcurl's easy interface directly: the
// same options, the header lines with `cmd_line` first, a fresh handle per
// request. 0 for status 200, 4 otherwise.
int raw_json_post(const char *url, char *params, const char *cmd_line, std::string &body);

struct Upload {
  double mib_per_s;
  long max_rss_kib;
  double seconds;
};
// In a process of its own, like curl: both sides pay a process start, and
// the peak resident set is the upload's alone.
Upload upload_with_library(const Options &options, const std::string &file, std::size_t bytes,
                           const std::string &url);
Upload upload_with_curl(const TempDir &dir, const std::string &file, std::size_t bytes, const std::string &url);

// The server-info document that points start_client at `host`:`port`, and
// the raw client configured as start_client configures its own (the
// process id as pre-shared key and identity).
std::string cloud_document(const std::string &host, int port);
RawConfig cloud_raw_config(const std::string &host, int port, const std::string &pid);

}  // namespace bench
