// The JSON requests to the cloud: getserver_info, getdevice_fileinfo and
// send_http post a JSON text and leave the response body in the caller's
// buffer. All three run through json_request().
#include <cstdio>
#include <cstring>
#include <string>

#include "cloudlink.h"
#include "export.h"
#include "guard.h"
#include "http_transfer.h"
#include "settings.h"
#include "trace.h"

namespace cloudlink {

TransferSettings transfer_settings() {
  return {setting("CLOUDLINK_HTTP_CREDENTIAL"), setting("CLOUDLINK_CA_FILE")};
}

void set_shared_options(CURL *handle, char *error, const TransferSettings &settings) {
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  set_masked_trace(handle);
  // A redirect must not turn a cloud request into a read of a local file or
  // a transfer of another protocol. Credentials stay with the first host:
  // CURLOPT_UNRESTRICTED_AUTH is left off.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (settings.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file->c_str());
}

void print_failure(long status, CURLcode outcome, char *error, const char *url_text, const char *what) {
  // libcurl leaves the area empty for some failures (an unreadable upload
  // file): its short description of the code still tells what happened.
  if (outcome != CURLE_OK && error[0] == '\0') std::snprintf(error, kErrorArea, "%s", curl_easy_strerror(outcome));
  error[kErrorArea - 1] = '\0';
  std::printf("HTTP Request failure status code:%d error:%s url:%s params:%s \n", static_cast<int>(status), error,
              url_text, what);
}

int refuse(const char *function, const std::string &reason) {
  std::fprintf(stderr, "%s: refused: %s\n", function, reason.c_str());
  return 4;
}

void print_timeout(const char *url_text, const char *what) {
  std::printf("HTTP Request timeout url: %s params:%s \n", url_text, what);
}

}  // namespace cloudlink

namespace {

using namespace cloudlink;

constexpr std::size_t kUrlArea = 1024;
constexpr const char *kMarker = "\r\n0\r\n";

struct JsonRequest {
  const char *url;       // where the request goes
  const char *url_text;  // how the result lines name it
  char *params;
  char *response;
  const char *cmd_line;  // nullptr: no "cmd" line
  const char *user_agent;
  bool require_headers;  // refuse a null header list
  bool print_response;
};

// Steps every request takes before its own checks: the handle and the
// lines that show what is about to be posted.
EasyHandle start_request(const char *params) {
  EasyHandle handle(curl_easy_init());
  if (!handle) {
    std::printf("couldn't init curl\n");
    return handle;
  }
  std::printf("params:%s\n", params);
  std::printf("params length:%d\n", static_cast<int>(std::strlen(params)));
  return handle;
}

// The options of a JSON request, in the order the cloud has always seen
// them, then the shared ones.
void setup_json_transfer(CURL *handle, curl_slist *headers, const JsonRequest &request,
                         const TransferSettings &settings, char *error) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  // Without a credential nothing is sent: null clears the option.
  curl_easy_setopt(handle, CURLOPT_USERPWD, settings.credential ? settings.credential->c_str() : nullptr);
  curl_easy_setopt(handle, CURLOPT_URL, request.url);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, mycallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, request.response);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.params);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(request.params)));
  set_shared_options(handle, error, settings);
}

int json_request(EasyHandle handle, const JsonRequest &request) {
  HeaderList headers;
  auto append = [&](const char *line) {
    curl_slist *list = curl_slist_append(headers.get(), line);
    if (list) {
      headers.release();
      headers.reset(list);
    }
  };
  if (request.cmd_line) append(request.cmd_line);
  append("Content-Type: application/json");
  append(request.user_agent);
  if (request.require_headers && !headers) {
    std::printf("headers is NUll!!!\n");
    return 4;
  }

  char error[kErrorArea] = {};
  const TransferSettings settings = transfer_settings();
  setup_json_transfer(handle.get(), headers.get(), request, settings, error);
  const CURLcode outcome = curl_easy_perform(handle.get());
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  headers.reset();
  handle.reset();

  if (outcome == CURLE_OPERATION_TIMEDOUT) {
    print_timeout(request.url_text, request.params);
    return 5;
  }
  if (outcome != CURLE_OK || status != 200) {
    print_failure(status, outcome, error, request.url_text, request.params);
    return 4;
  }
  if (!request.response) return 4;
  // The response buffer's last byte is never written: the text ends there.
  if (char *marker = std::strstr(request.response, kMarker)) *marker = '\0';
  if (request.print_response) std::printf("response = %s\n", request.response);
  return 0;
}

bool check_texts(const char *function, const char *name, const char *text, char *params) {
  if (text && params) return true;
  refuse(function, std::string(text ? "params" : name) + " is missing (null)");
  return false;
}

}  // namespace

LINK_EXPORT int send_http(const char *url, char *params, char *response, char * /*reserved*/, int request_kind,
                          int cmd_kind) {
  return links::guarded("send_http", 4, [&] {
    if (!check_texts("send_http", "url", url, params)) return 4;
    EasyHandle handle = start_request(params);
    if (!handle) return 4;
    if (request_kind != 2) {
      handle.reset();
      char error[kErrorArea] = {};
      print_failure(0, CURLE_OK, error, url, params);
      return 4;
    }
    const char *cmd = cmd_kind == 1 ? "cmd:connectionReset" : cmd_kind == 0 ? "cmd:deviceBoot" : nullptr;
    return json_request(std::move(handle), {url, url, params, response, cmd, "User-Agent: ktgw", true, false});
  });
}

extern "C" LINK_EXPORT int getserver_info(const char *url, char *params, char *response) {
  return links::guarded("getserver_info", 4, [&] {
    if (!check_texts("getserver_info", "url", url, params)) return 4;
    EasyHandle handle = start_request(params);
    if (!handle) return 4;
    return json_request(std::move(handle),
                        {url, url, params, response, "cmd:deviceBoot", "User-Agent: ktgw", true, false});
  });
}

extern "C" LINK_EXPORT int getdevice_fileinfo(const char *resource_path, char *params, char *response) {
  return links::guarded("getdevice_fileinfo", 4, [&] {
    const char *function = "getdevice_fileinfo";
    if (!check_texts(function, "resource_path", resource_path, params)) return 4;
    const auto base = setting("CLOUDLINK_RESOURCE_BASE_URL");
    if (!base) return refuse(function, "CLOUDLINK_RESOURCE_BASE_URL is not set");
    char url[kUrlArea];
    const int length = std::snprintf(url, sizeof url, "%s%s", base->c_str(), resource_path);
    // A cut URL would go to another resource: refuse it instead.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof url)
      return refuse(function, "the resource URL does not fit 1023 characters");
    EasyHandle handle = start_request(params);
    if (!handle) return 4;
    return json_request(std::move(handle),
                        {url, resource_path, params, response, nullptr, "User-Agent: curl/7.38.0", false, true});
  });
}
