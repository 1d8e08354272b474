// The trace of every cloud transfer (CURLOPT_VERBOSE 1), printed the way
// libcurl's own trace prints it, but with the credentials of the
// Authorization and Proxy-Authorization header lines masked: a Digest
// response is derived from the password and can be attacked offline.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace cloudlink {

// The mask that stands for a credential in the trace.
constexpr const char *kTraceMask = "********";

// `text` with each Authorization and Proxy-Authorization line (any case)
// cut to its name and scheme word and the mask: "Authorization: Digest
// ********". A value of one word alone is masked whole. Other lines and
// every line ending stay as they are.
std::string mask_credentials(std::string_view text);

// What the trace prints for one call of the debug function: "* " with an
// informational text, "> " with the header block sent, "< " with a header
// line received, each masked; nothing for data.
std::optional<std::string> trace_text(curl_infotype type, std::string_view data);

// Sets the debug function that prints trace_text() to standard error;
// libcurl's result of setting it.
CURLcode set_masked_trace(CURL *handle);

}  // namespace cloudlink
