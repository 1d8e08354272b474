// Pieces that the JSON requests and the file upload share: handle owners,
// the settings every transfer reads, the options both set, the bound on
// each response body and the result lines.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "cloudlink.h"
#include "setting_table.h"

namespace cloudlink {

struct EasyCleanup {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct HeaderCleanup {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, HeaderCleanup>;

// 256 characters of the transfer library's description and a zero byte.
constexpr std::size_t kErrorArea = 257;

// The most body bytes a transfer takes from one response; the response
// buffer holds them and a terminating zero byte.
constexpr curl_off_t kResponseBodyLimit = CLOUDLINK_RESPONSE_SIZE - 1;

// The settings that every transfer reads anew when it starts.
struct TransferSettings {
  std::optional<std::string> credential;  // user:password for Digest; unset: none sent
  std::optional<std::string> ca_file;     // unset: the system's authorities
};

// Reads a setting whose value goes into a request line or header line.
// False, after "<function>: refused: <name> holds a control character."
// on standard error (never the value), when it holds a byte below 0x20 or
// 0x7F: it would break the line it goes into.
bool read_line_setting(const char *function, const links::Setting &row, std::optional<std::string> &value);

// The settings of `function`'s transfer; nullopt after a refusal.
std::optional<TransferSettings> transfer_settings(const char *function);

// Sets options on a handle and keeps the first failure: an option that
// did not take (a copy libcurl could not allocate) must stop the request,
// not let it go out without.
class OptionSetter {
 public:
  explicit OptionSetter(CURL *handle) : handle_(handle) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    note(curl_easy_setopt(handle_, option, value));
  }
  // For options set through a function of their own.
  void note(CURLcode code) {
    if (outcome_ == CURLE_OK) outcome_ = code;
  }
  CURL *handle() const { return handle_; }
  CURLcode outcome() const { return outcome_; }

 private:
  CURL *handle_;
  CURLcode outcome_ = CURLE_OK;
};

// The options both transfer kinds add after their own: the error-text area,
// the masked trace, redirects to http and https only and, when configured,
// the authorities that HTTPS transfers trust.
void set_shared_options(OptionSetter &set, char *error, const TransferSettings &settings);

// A header list of all `lines`, or null when one of them could not be
// added (a list missing a line is never sent).
HeaderList header_list(std::initializer_list<const char *> lines);

// Counts the body bytes of every response a transfer receives, each pass
// of a Digest exchange on its own and including the body of a 401 that
// libcurl reads and discards, and ends the transfer when one passes
// kResponseBodyLimit. The response sink cannot see this: it measures the
// text it holds, so zero bytes never count there. On abort it leaves the
// same mark in the response buffer as a refused chunk.
class BodyBound {
 public:
  explicit BodyBound(char *response) : response_(response) {}
  void attach(OptionSetter &set);
  bool exceeded() const { return exceeded_; }
  // The transfer's error text for an abort by the bound: libcurl's words
  // for a chunk the sink refused, since to the host the two are one
  // failure (which of them notices a long body first depends on how
  // libcurl's reads fall).
  static constexpr const char *kErrorText = "Failure writing output to destination";

 private:
  static int on_progress(void *self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);
  char *response_;
  bool exceeded_ = false;
};

// True when one response's body of `received` bytes is over the bound.
constexpr bool body_over_limit(curl_off_t received) { return received > kResponseBodyLimit; }

// "HTTP Request failure ..." and "HTTP Request timeout ..."; `what` is the
// text shown after "params:" (the JSON body, or the uploaded file's path).
// `outcome` is the transfer's result (CURLE_OK when only the status failed).
void print_failure(long status, CURLcode outcome, char *error, const char *url_text, const char *what);
void print_timeout(const char *url_text, const char *what);

// A request refused before any transfer: the reason on standard error and
// links::kRequestFailed.
int refuse_request(const char *function, const std::string &reason);

}  // namespace cloudlink
