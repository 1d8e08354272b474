// Pieces that the JSON requests and the file upload share: handle owners,
// the settings every transfer reads, and the result lines.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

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

// The settings that every transfer reads anew when it starts.
struct TransferSettings {
  std::optional<std::string> credential;  // user:password for Digest; unset: none sent
  std::optional<std::string> ca_file;     // unset: the system's authorities
};
TransferSettings transfer_settings();

// The options both transfer kinds add after their own: the error-text area,
// the masked trace, redirects to http and https only and, when configured,
// the authorities that HTTPS transfers trust.
void set_shared_options(CURL *handle, char *error, const TransferSettings &settings);

// "HTTP Request failure ..." and "HTTP Request timeout ..."; `what` is the
// text shown after "params:" (the JSON body, or the uploaded file's path).
// `outcome` is the transfer's result (CURLE_OK when only the status failed).
void print_failure(long status, CURLcode outcome, char *error, const char *url_text, const char *what);
void print_timeout(const char *url_text, const char *what);

// A request refused before any transfer: the reason on standard error and
// the failure result 4.
int refuse(const char *function, const std::string &reason);

}  // namespace cloudlink
