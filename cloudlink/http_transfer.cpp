#include "http_transfer.h"

#include <cstdio>

#include "guard.h"
#include "results.h"
#include "settings.h"
#include "sink.h"
#include "trace.h"

namespace cloudlink {

namespace {
// Any value but 0 from a progress function ends the transfer.
constexpr int kAbortTransfer = 1;
}  // namespace

bool read_line_setting(const char *function, const links::Setting &row, std::optional<std::string> &value) {
  value = links::setting_value(row);
  if (!value || !holds_control_character(*value)) return true;
  value.reset();
  refuse_request(function, std::string(row.name) + " " + links::kControlRefusal);
  return false;
}

std::optional<TransferSettings> transfer_settings(const char *function) {
  TransferSettings settings;
  if (!read_line_setting(function, kHttpCredential, settings.credential)) return std::nullopt;
  settings.ca_file = links::setting_value(kCaFile);
  return settings;
}

void set_shared_options(OptionSetter &set, char *error, const TransferSettings &settings) {
  set(CURLOPT_ERRORBUFFER, error);
  set.note(set_masked_trace(set.handle()));
  // A redirect must not turn a cloud request into a read of a local file or
  // a transfer of another protocol. Credentials stay with the first host:
  // CURLOPT_UNRESTRICTED_AUTH is left off.
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (settings.ca_file) set(CURLOPT_CAINFO, settings.ca_file->c_str());
}

HeaderList header_list(std::initializer_list<const char *> lines) {
  HeaderList list;
  for (const char *line : lines) {
    curl_slist *longer = curl_slist_append(list.get(), line);
    // On failure libcurl leaves the list as it was: drop it whole.
    if (!longer) return nullptr;
    list.release();
    list.reset(longer);
  }
  return list;
}

void BodyBound::attach(OptionSetter &set) {
  set(CURLOPT_XFERINFOFUNCTION, &BodyBound::on_progress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
}

// libcurl calls this after every read with the body bytes of the response
// at hand; the count starts again at 0 for each request of a transfer.
int BodyBound::on_progress(void *self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  return links::guarded("progress", kAbortTransfer, [&] {
    auto *bound = static_cast<BodyBound *>(self);
    if (!body_over_limit(received)) return 0;
    if (!bound->exceeded_ && bound->response_) mark_refused(bound->response_);
    bound->exceeded_ = true;
    return kAbortTransfer;
  });
}

void print_failure(long status, CURLcode outcome, char *error, const char *url_text, const char *what) {
  // libcurl leaves the area empty for some failures (an unreadable upload
  // file): its short description of the code still tells what happened.
  if (outcome != CURLE_OK && error[0] == '\0') std::snprintf(error, kErrorArea, "%s", curl_easy_strerror(outcome));
  error[kErrorArea - 1] = '\0';
  std::printf("HTTP Request failure status code:%d error:%s url:%s params:%s \n", static_cast<int>(status), error,
              url_text, what);
}

void print_timeout(const char *url_text, const char *what) {
  std::printf("HTTP Request timeout url: %s params:%s \n", url_text, what);
}

int refuse_request(const char *function, const std::string &reason) {
  std::fprintf(stderr, "%s: refused: %s\n", function, reason.c_str());
  return links::kRequestFailed;
}

}  // namespace cloudlink
