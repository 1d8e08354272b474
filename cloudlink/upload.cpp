// upload_file: one file of the gateway to the cloud as a multipart form,
// driven through libcurl's multi interface by a loop of its own on the
// caller's thread (select, or poll for a socket beyond FD_SETSIZE).
//
// The form is built with curl_formadd, which libcurl 7.88 marks deprecated;
// the cloud's upload endpoint is served with exactly this form.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <sys/select.h>

#include <cstdlib>
#include <cstdio>
#include <string>

#include "cloudlink.h"
#include "escape.h"
#include "guard.h"
#include "http_transfer.h"
#include "http_wait.h"
#include "results.h"
#include "settings.h"
#include "upload_file_part.h"

namespace {

using namespace cloudlink;
using links::kRequestDone;
using links::kRequestFailed;
using links::kRequestTimedOut;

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

// Seconds below one byte a second after which a transfer counts as stalled;
// 0 when the setting is outside its form. libcurl averages the speed over
// the last few seconds, so a sudden stop is noticed some seconds later.
long stall_seconds() {
  const char *text = links::setting_text(kUploadStall);
  if (!text) text = kUploadStall.fallback;
  if (!links::in_form(kUploadStall, text)) return 0;
  return std::strtol(text, nullptr, 10);
}

// The five parts in the form's order. The file part is streamed from its
// descriptor with the length it had when it was opened, under the name
// and type that CURLFORM_FILE would give it. An empty file goes as an
// empty buffer: libcurl would send a stream of length 0 as one of unknown
// length, chunked. Null with `failed` set when a part could not be added.
Form build_form(const char *file_path, UploadFilePart &file, const std::string &token, const char *device_id,
                CURLFORMcode &failed) {
  curl_httppost *first = nullptr;
  curl_httppost *last = nullptr;
  Form form;
  auto add = [&](CURLFORMcode code) {
    form.release();
    form.reset(first);
    if (failed == CURL_FORMADD_OK) failed = code;
  };
  failed = CURL_FORMADD_OK;
  const std::string name = form_file_name(file_path);
  const char *type = form_content_type(file_path);
  if (file.size() > 0)
    add(curl_formadd(&first, &last, CURLFORM_COPYNAME, "filename", CURLFORM_STREAM, &file, CURLFORM_CONTENTLEN,
                     file.size(), CURLFORM_FILENAME, name.c_str(), CURLFORM_CONTENTTYPE, type, CURLFORM_END));
  else
    add(curl_formadd(&first, &last, CURLFORM_COPYNAME, "filename", CURLFORM_BUFFER, name.c_str(),
                     CURLFORM_BUFFERPTR, "", CURLFORM_BUFFERLENGTH, 0L, CURLFORM_CONTENTTYPE, type, CURLFORM_END));
  add(curl_formadd(&first, &last, CURLFORM_COPYNAME, "type", CURLFORM_COPYCONTENTS, "application/octet-stream",
                   CURLFORM_END));
  add(curl_formadd(&first, &last, CURLFORM_COPYNAME, "token", CURLFORM_COPYCONTENTS, token.c_str(), CURLFORM_END));
  add(curl_formadd(&first, &last, CURLFORM_COPYNAME, "deviceId", CURLFORM_COPYCONTENTS, device_id, CURLFORM_END));
  add(curl_formadd(&first, &last, CURLFORM_COPYNAME, "submit", CURLFORM_COPYCONTENTS, "upload", CURLFORM_END));
  if (failed != CURL_FORMADD_OK) form.reset();
  return form;
}

// The upload's options in the order the cloud has always seen them, then
// the shared ones, the body bound and the stall guards: a link that is
// slow but moving is never cut. The first option that failed.
CURLcode setup_upload_transfer(CURL *handle, curl_slist *headers, curl_httppost *form, const char *url,
                               char *response, const TransferSettings &settings, char *error, long stall_s,
                               BodyBound &bound) {
  OptionSetter set(handle);
  set(CURLOPT_URL, url);
  set(CURLOPT_USERPWD, settings.credential ? settings.credential->c_str() : nullptr);
  set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  set(CURLOPT_VERBOSE, 1L);
  set(CURLOPT_WRITEFUNCTION, mycallback);
  set(CURLOPT_WRITEDATA, response);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HTTPPOST, form);
  set(CURLOPT_READFUNCTION, &UploadFilePart::read);
  set_shared_options(set, error, settings);
  bound.attach(set);
  set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, stall_s);
  return set.outcome();
}

// Waits for the transfer's sockets as select would, for when one of them
// is beyond FD_SETSIZE: curl_multi_fdset leaves such a socket out and
// reports no descriptor, and select would sleep the whole wait while the
// transfer could move. True when the wait succeeded.
bool wait_by_poll(CURLM *multi, const timeval &wait) {
  const int wait_ms = static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
  return curl_multi_wait(multi, nullptr, 0, wait_ms, nullptr) == CURLM_OK;
}

// Runs the transfer to its end, printing the progress of every pass in
// which the wait succeeds. The first pass always runs.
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
    curl_multi_fdset(multi, &read_set, &write_set, &error_set, &highest);
    const bool waited = highest == -1 && running != 0
                            ? wait_by_poll(multi, wait)
                            : select(highest + 1, &read_set, &write_set, &error_set, &wait) != -1;
    if (waited) {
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

// A failure before any request: the failure line with `reason`, and the
// failure result.
int fail_before_request(const char *url, const std::string &path, const std::string &reason) {
  char error[kErrorArea] = {};
  std::snprintf(error, sizeof error, "%s", reason.c_str());
  print_failure(0, CURLE_OK, error, url, path.c_str());
  return kRequestFailed;
}

int upload(const char *file_path, const char *device_id, const char *url, char *response) {
  if (!file_path || !device_id || !url || !response)
    return refuse_request(kFunction, "file_path, device_id, url and response must all be given");
  std::optional<std::string> token;
  if (!read_line_setting(kFunction, kUploadToken, token)) return kRequestFailed;
  if (!token || !links::in_form(kUploadToken, *token)) return refuse_request(kFunction, links::refusal_text(kUploadToken));
  const long stall_s = stall_seconds();
  if (stall_s < 1) return refuse_request(kFunction, links::refusal_text(kUploadStall));
  const auto settings = transfer_settings(kFunction);
  if (!settings) return kRequestFailed;
  // The path as the result lines show it: one line, whatever it holds.
  const std::string shown_path = escape_for_line(file_path);

  curl_global_init(CURL_GLOBAL_ALL);
  std::string open_error;
  std::optional<UploadFilePart> file = UploadFilePart::open(file_path, open_error);
  if (!file) return fail_before_request(url, shown_path, open_error);
  // Declared so that they are released multi, easy, form, header list.
  HeaderList headers;
  CURLFORMcode form_failure = CURL_FORMADD_OK;
  Form form = build_form(file_path, *file, *token, device_id, form_failure);
  EasyHandle handle(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  headers = header_list({"Expect:"});
  if (!handle || !multi) {
    std::printf("couldn't init curl\n");
    return kRequestFailed;
  }
  if (!form)
    return fail_before_request(url, shown_path,
                               "cannot build the form (curl_formadd " + std::to_string(form_failure) + ")");
  if (!headers) return fail_before_request(url, shown_path, curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  char error[kErrorArea] = {};
  BodyBound bound(response);
  const CURLcode setup = setup_upload_transfer(handle.get(), headers.get(), form.get(), url, response, *settings,
                                               error, stall_s, bound);
  if (setup != CURLE_OK) return fail_before_request(url, shown_path, curl_easy_strerror(setup));
  if (curl_multi_add_handle(multi.get(), handle.get()) != CURLM_OK)
    return fail_before_request(url, shown_path, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  drive(multi.get());
  const CURLcode outcome = outcome_of(multi.get(), handle.get());
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), handle.get());

  if (outcome == CURLE_OPERATION_TIMEDOUT) {
    print_timeout(url, shown_path.c_str());
    return kRequestTimedOut;
  }
  if (bound.exceeded()) std::snprintf(error, kErrorArea, "%s", BodyBound::kErrorText);
  if (!file->failure().empty()) std::snprintf(error, kErrorArea, "%s", file->failure().c_str());
  if (outcome != CURLE_OK || status != 200) {
    print_failure(status, outcome, error, url, shown_path.c_str());
    return kRequestFailed;
  }
  return kRequestDone;
}

}  // namespace

extern "C" int upload_file(const char *file_path, const char *device_id, const char *url,
                           char *response) {
  return links::guarded(kFunction, kRequestFailed, [&] { return upload(file_path, device_id, url, response); });
}
