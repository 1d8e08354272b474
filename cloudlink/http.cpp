// The JSON requests to the cloud: getserver_info, getdevice_fileinfo and
// send_http post a JSON text and leave the response body in the caller's
// buffer. All three run through json_request().
#include <cstdio>
#include <cstring>
#include <string>

#include "cloudlink.h"
#include "guard.h"
#include "http_transfer.h"
#include "results.h"
#include "settings.h"

namespace {

using namespace cloudlink;
using links::kRequestDone;
using links::kRequestFailed;
using links::kRequestTimedOut;

constexpr std::size_t kUrlArea = 1024;
constexpr const char *kMarker = "\r\n0\r\n";

// What a request does when its header list cannot be built.
enum class WithoutHeaders { Refuse, SendWithout };
// Whether a successful request prints "response = <text>".
enum class ResponseLine { Omit, Print };

struct JsonRequest {
  const char *url;       // where the request goes
  const char *url_text;  // how the result lines name it
  char *params;
  char *response;
  const char *cmd_line;  // nullptr: no "cmd" line
  const char *user_agent;
  WithoutHeaders without_headers;
  ResponseLine response_line;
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
// them, then the shared ones and the body bound; the first that failed.
CURLcode setup_json_transfer(CURL *handle, curl_slist *headers, const JsonRequest &request,
                             const TransferSettings &settings, char *error, BodyBound &bound) {
  OptionSetter set(handle);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_VERBOSE, 1L);
  set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  // Without a credential nothing is sent: null clears the option.
  set(CURLOPT_USERPWD, settings.credential ? settings.credential->c_str() : nullptr);
  set(CURLOPT_URL, request.url);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_TIMEOUT_MS, 20000L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, mycallback);
  set(CURLOPT_WRITEDATA, request.response);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, request.params);
  set(CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(request.params)));
  set_shared_options(set, error, settings);
  bound.attach(set);
  return set.outcome();
}

int json_request(EasyHandle handle, const JsonRequest &request, const TransferSettings &settings) {
  HeaderList headers = request.cmd_line ? header_list({request.cmd_line, "Content-Type: application/json",
                                                       request.user_agent})
                                        : header_list({"Content-Type: application/json", request.user_agent});
  if (!headers && request.without_headers == WithoutHeaders::Refuse) {
    std::printf("headers is NUll!!!\n");
    return kRequestFailed;
  }

  char error[kErrorArea] = {};
  BodyBound bound(request.response);
  const CURLcode setup = setup_json_transfer(handle.get(), headers.get(), request, settings, error, bound);
  const CURLcode outcome = setup != CURLE_OK ? setup : curl_easy_perform(handle.get());
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  headers.reset();
  handle.reset();

  if (outcome == CURLE_OPERATION_TIMEDOUT) {
    print_timeout(request.url_text, request.params);
    return kRequestTimedOut;
  }
  if (bound.exceeded()) std::snprintf(error, kErrorArea, "%s", BodyBound::kErrorText);
  if (outcome != CURLE_OK || status != 200) {
    print_failure(status, outcome, error, request.url_text, request.params);
    return kRequestFailed;
  }
  if (!request.response) return kRequestFailed;
  // The response buffer's last byte is never written: the text ends there.
  if (char *marker = std::strstr(request.response, kMarker)) *marker = '\0';
  if (request.response_line == ResponseLine::Print) std::printf("response = %s\n", request.response);
  return kRequestDone;
}

bool check_texts(const char *function, const char *name, const char *text, char *params) {
  if (text && params) return true;
  refuse_request(function, std::string(text ? "params" : name) + " is missing (null)");
  return false;
}

}  // namespace

int send_http(const char *url, char *params, char *response, char * /*reserved*/, int request_kind,
              int cmd_kind) {
  return links::guarded("send_http", kRequestFailed, [&] {
    const char *function = "send_http";
    if (!check_texts(function, "url", url, params)) return kRequestFailed;
    // Only the kind that makes a request reads the settings.
    std::optional<TransferSettings> settings;
    if (request_kind == 2 && !(settings = transfer_settings(function))) return kRequestFailed;
    EasyHandle handle = start_request(params);
    if (!handle) return kRequestFailed;
    if (request_kind != 2) {
      handle.reset();
      char error[kErrorArea] = {};
      print_failure(0, CURLE_OK, error, url, params);
      return kRequestFailed;
    }
    const char *cmd = cmd_kind == 1 ? "cmd:connectionReset" : cmd_kind == 0 ? "cmd:deviceBoot" : nullptr;
    return json_request(std::move(handle),
                        {url, url, params, response, cmd, "User-Agent: ktgw", WithoutHeaders::Refuse,
                         ResponseLine::Omit},
                        *settings);
  });
}

extern "C" int getserver_info(const char *url, char *params, char *response) {
  return links::guarded("getserver_info", kRequestFailed, [&] {
    const char *function = "getserver_info";
    if (!check_texts(function, "url", url, params)) return kRequestFailed;
    const auto settings = transfer_settings(function);
    if (!settings) return kRequestFailed;
    EasyHandle handle = start_request(params);
    if (!handle) return kRequestFailed;
    return json_request(std::move(handle),
                        {url, url, params, response, "cmd:deviceBoot", "User-Agent: ktgw", WithoutHeaders::Refuse,
                         ResponseLine::Omit},
                        *settings);
  });
}

extern "C" int getdevice_fileinfo(const char *resource_path, char *params, char *response) {
  return links::guarded("getdevice_fileinfo", kRequestFailed, [&] {
    const char *function = "getdevice_fileinfo";
    if (!check_texts(function, "resource_path", resource_path, params)) return kRequestFailed;
    std::optional<std::string> base;
    if (!read_line_setting(function, kResourceBaseUrl, base)) return kRequestFailed;
    if (!base) return refuse_request(function, links::refusal_text(kResourceBaseUrl));
    const auto settings = transfer_settings(function);
    if (!settings) return kRequestFailed;
    char url[kUrlArea];
    const int length = std::snprintf(url, sizeof url, "%s%s", base->c_str(), resource_path);
    // A cut URL would go to another resource: refuse it instead.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof url)
      return refuse_request(function, "the resource URL does not fit 1023 characters");
    EasyHandle handle = start_request(params);
    if (!handle) return kRequestFailed;
    return json_request(std::move(handle),
                        {url, resource_path, params, response, nullptr, "User-Agent: curl/7.38.0",
                         WithoutHeaders::SendWithout, ResponseLine::Print},
                        *settings);
  });
}
