// upload_file: one file of the gateway to the cloud as a multipart form,
// driven through libcurl's multi interface by a select loop on the caller's
// thread.
//
// The form is built with curl_formadd, which libcurl 7.88 marks deprecated;
// the cloud's upload endpoint is served with exactly this form.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <sys/select.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "cloudlink.h"
#include "export.h"
#include "guard.h"
#include "http_transfer.h"
#include "http_wait.h"
#include "settings.h"

namespace {

using namespace cloudlink;

struct MultiCleanup {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct FormCleanup {
  void operator()(curl_httppost *form) const { curl_formfree(form); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using Form = std::unique_ptr<curl_httppost, FormCleanup>;

constexpr const char *kFunction = "upload_file";
constexpr long kConnectTimeoutS = 20;
constexpr long kDefaultStallS = 60;

bool six_digits(const std::string &token) {
  if (token.size() != 6) return false;
  for (unsigned char c : token)
    if (!std::isdigit(c)) return false;
  return true;
}

// Seconds below one byte a second after which a transfer counts as stalled;
// 0 when the setting is outside its form. libcurl averages the speed over
// the last few seconds, so a sudden stop is noticed some seconds later.
long stall_seconds() {
  const auto text = setting("CLOUDLINK_UPLOAD_STALL_S");
  if (!text) return kDefaultStallS;
  if (text->size() > 6) return 0;
  long seconds = 0;
  for (unsigned char c : *text) {
    if (!std::isdigit(c)) return 0;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

Form build_form(const char *file_path, const std::string &token, const char *device_id) {
  curl_httppost *first = nullptr;
  curl_httppost *last = nullptr;
  curl_formadd(&first, &last, CURLFORM_COPYNAME, "filename", CURLFORM_FILE, file_path, CURLFORM_END);
  curl_formadd(&first, &last, CURLFORM_COPYNAME, "type", CURLFORM_COPYCONTENTS, "application/octet-stream",
               CURLFORM_END);
  curl_formadd(&first, &last, CURLFORM_COPYNAME, "token", CURLFORM_COPYCONTENTS, token.c_str(), CURLFORM_END);
  curl_formadd(&first, &last, CURLFORM_COPYNAME, "deviceId", CURLFORM_COPYCONTENTS, device_id, CURLFORM_END);
  curl_formadd(&first, &last, CURLFORM_COPYNAME, "submit", CURLFORM_COPYCONTENTS, "upload", CURLFORM_END);
  return Form(first);
}

// The upload's options in the order the cloud has always seen them, then
// the shared ones and the stall guards: a link that is slow but moving is
// never cut.
void setup_upload_transfer(CURL *handle, curl_slist *headers, curl_httppost *form, const char *url, char *response,
                           const TransferSettings &settings, char *error, long stall_s) {
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_USERPWD, settings.credential ? settings.credential->c_str() : nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, mycallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, response);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_HTTPPOST, form);
  set_shared_options(handle, error, settings);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_s);
}

// Runs the transfer to its end, printing the progress of every pass in
// which select succeeds. The first pass always runs.
void drive(CURLM *multi) {
  int running = 0;
  curl_multi_perform(multi, &running);
  do {
    fd_set read_set, write_set, error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    int highest = -1;
    long suggested = -1;
    curl_multi_timeout(multi, &suggested);
    timeval wait = upload_wait(suggested);
    // libcurl leaves out descriptors beyond FD_SETSIZE.
    curl_multi_fdset(multi, &read_set, &write_set, &error_set, &highest);
    if (select(highest + 1, &read_set, &write_set, &error_set, &wait) != -1) {
      std::printf("perform!\n");
      curl_multi_perform(multi, &running);
      std::printf("running: %d!\n", running);
    }
  } while (running != 0);
}

// The transfer's own result; CURLE_FAILED_INIT when libcurl reported none.
CURLcode outcome_of(CURLM *multi, CURL *handle) {
  CURLcode outcome = CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg *message = curl_multi_info_read(multi, &left))
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) outcome = message->data.result;
  return outcome;
}

int upload(const char *file_path, const char *device_id, const char *url, char *response) {
  if (!file_path || !device_id || !url || !response)
    return refuse(kFunction, "file_path, device_id, url and response must all be given");
  const auto token = setting("CLOUDLINK_UPLOAD_TOKEN");
  if (!token || !six_digits(*token)) return refuse(kFunction, "CLOUDLINK_UPLOAD_TOKEN must be six decimal digits");
  const long stall_s = stall_seconds();
  if (stall_s < 1) return refuse(kFunction, "CLOUDLINK_UPLOAD_STALL_S must be 1 to 999999 seconds");
  const TransferSettings settings = transfer_settings();

  curl_global_init(CURL_GLOBAL_ALL);
  // Declared so that they are released multi, easy, form, header list.
  HeaderList headers;
  Form form = build_form(file_path, *token, device_id);
  EasyHandle handle(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  headers.reset(curl_slist_append(nullptr, "Expect:"));
  if (!handle || !multi) {
    std::printf("couldn't init curl\n");
    return 4;
  }

  char error[kErrorArea] = {};
  setup_upload_transfer(handle.get(), headers.get(), form.get(), url, response, settings, error, stall_s);
  curl_multi_add_handle(multi.get(), handle.get());
  drive(multi.get());
  const CURLcode outcome = outcome_of(multi.get(), handle.get());
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), handle.get());

  if (outcome == CURLE_OPERATION_TIMEDOUT) {
    print_timeout(url, file_path);
    return 5;
  }
  if (outcome != CURLE_OK || status != 200) {
    print_failure(status, outcome, error, url, file_path);
    return 4;
  }
  return 0;
}

}  // namespace

extern "C" LINK_EXPORT int upload_file(const char *file_path, const char *device_id, const char *url,
                                       char *response) {
  return links::guarded(kFunction, 4, [&] { return upload(file_path, device_id, url, response); });
}
