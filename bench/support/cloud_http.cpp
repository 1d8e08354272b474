/*
 * Sends the same kind of request and upload through the library under test and through plain
 * libcurl or the curl program, so that the two can be compared. Both sides use the same Digest
 * credential and token, which use_cloud_bench_settings also puts into the environment. Uploads
 * start from a file written by make_file, run in a child process through run_to_end, and become a
 * rate over that process's whole life. A failed upload ends the program, while raw_json_post
 * reports failure by its return value. The last two functions build the server document and the
 * client configuration from the same constants.
 */
#include "cloud_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cloudlink/settings.h"
#include "server_config.h"

namespace bench {

void use_cloud_bench_settings() {
  // The environment is changed without a lock, so this has to run before other threads read it.
  unsetenv(cloudlink::kPsk.name);
  unsetenv(cloudlink::kPskIdentity.name);
  setenv(cloudlink::kHttpCredential.name, (std::string(kUser) + ":" + kPassword).c_str(), 1);
  setenv(cloudlink::kUploadToken.name, kToken, 1);
}

// One block of 1 MiB is filled once and written repeatedly: 2.5 MiB become two full blocks and one
// of 512 KiB, and 0 bytes leave an empty file.
std::string make_file(const TempDir &dir, const std::string &name, std::size_t bytes) {
  std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  unsigned state = 12345;
  // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The top byte is kept
  // because the low bits of such a generator repeat after a short cycle.
  for (char &c : block) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

long long received_in(const std::string &answer) {
  std::size_t at = answer.find("\"received\":");
  // The 11 skips the searched text itself, and atoll stops at the comma after the digits. A
  // missing field gives -1, which differs from a reported count of 0.
  return at == std::string::npos ? -1 : std::atoll(answer.c_str() + at + 11);
}

namespace {

std::size_t raw_sink(char *data, std::size_t size, std::size_t count, void *dest) {
  // libcurl may deliver one answer in several pieces, so each is appended. Returning anything but
  // the full size would make libcurl abort the transfer.
  std::string *body = static_cast<std::string *>(dest);
  body->append(data, size * count);
  return size * count;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

// The answer is appended to `body`, which is not cleared here, so a caller that reuses the string
// must empty it first.
int raw_json_post(const char *url, char *params, const char *cmd_line, std::string &body) {
  CURL *handle = curl_easy_init();
  if (!handle) return 4;
  curl_slist *headers = curl_slist_append(nullptr, cmd_line);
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
  // libcurl keeps this pointer and copies nothing, so `params` must stay unchanged until the
  // transfer ends. Its length comes from strlen, so it must be terminated text.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, params);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(params)));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  // As careful a host as the library: redirects to http and https only.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CURLcode outcome = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // The handle refers to the list during the transfer, so the list can be freed only after
  // curl_easy_perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return outcome == CURLE_OK && status == 200 ? 0 : 4;
}

Upload upload_with_library(const Options &options, const std::string &file, std::size_t bytes,
                           const std::string &url) {
  ExitInfo exit = run_to_end({options.bin_dir + "/bench_upload_host", file, url}, "/dev/null");
  if (exit.code != 0) fail("upload_file did not deliver the whole file (exit %d)", exit.code);
  // The time runs from before the process starts until it has been reaped: 64 MiB in 0.5 s count
  // as 128 MiB/s.
  return {mib(bytes) / exit.seconds, exit.max_rss_kib, exit.seconds};
}

Upload upload_with_curl(const TempDir &dir, const std::string &file, std::size_t bytes, const std::string &url) {
  const std::string answer = dir.file("curl-answer");
  // The same form, the same Digest credential and no Expect header; -v so
  // that curl writes its trace like the library's transfer does.
  ExitInfo exit = run_to_end({find_program("curl"), "-sS", "-v", "--digest", "-u",
                              std::string(kUser) + ":" + kPassword, "-H", "Expect:", "-F", "filename=@" + file,
                              "-F", "type=application/octet-stream", "-F", std::string("token=") + kToken, "-F",
                              std::string("deviceId=") + kGatewayId, "-F", "submit=upload", "-o", answer, url},
                             "/dev/null");
  // The sink counts the whole form body, boundaries and small fields included, so a complete
  // upload reports more than the file's size. An answer without the count gives -1 and fails too.
  if (exit.code != 0 || received_in(read_file(answer)) < static_cast<long long>(bytes))
    fail("curl -F did not deliver the whole file (exit %d)", exit.code);
  return {mib(bytes) / exit.seconds, exit.max_rss_kib, exit.seconds};
}

std::string cloud_document(const std::string &host, int port) {
  testing_support::ServerInfo info;
  info.device_key = "bench-device";
  info.host = host;
  info.port = port;
  info.user = kUser;
  info.password = kPassword;
  return testing_support::server_info_document(info);
}

RawConfig cloud_raw_config(const std::string &host, int port, const std::string &pid) {
  RawConfig config;
  config.id = std::string("raw/") + kGatewayId;
  config.host = host;
  config.port = port;
  config.keepalive = 60;
  config.will_topic = std::string("kt/dev/gw/") + kGatewayId + "/will";
  // The gateway id is spelled out inside the raw literal, so it has to change together with
  // kGatewayId.
  config.will_payload = R"({"cmd":"15","gwID":"benchgw"})";
  config.will_qos = 1;
  config.username = kUser;
  config.password = kPassword;
  config.psk_key = pid;
  config.psk_identity = pid;
  return config;
}

}  // namespace bench
