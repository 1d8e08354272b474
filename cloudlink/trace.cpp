/*
 * Prints libcurl's debug output to standard error with credentials masked. Once set_masked_trace
 * has run on a handle, libcurl hands print_trace each piece of output. trace_text picks the prefix
 * or drops the piece, mask_credentials splits it into lines, and mask_line decides on each line
 * alone. Nothing is kept between calls.
 */
#include "trace.h"

#include <cctype>
#include <cstdio>

#include "guard.h"

namespace cloudlink {

namespace {

// Only `name` is folded, so `expected` must be given in lower case.
bool same_name(std::string_view name, std::string_view expected) {
  if (name.size() != expected.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != expected[i]) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line without its ending.
std::string mask_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  const std::string_view name = line.substr(0, colon);
  if (!same_name(name, "authorization") && !same_name(name, "proxy-authorization")) return std::string(line);
  std::size_t at = colon + 1;
  while (at < line.size() && is_blank(line[at])) ++at;
  if (at == line.size()) return std::string(line);  // no value: nothing to hide
  // In "Authorization: Basic abc", `at` is 15, `word_end` 20 and `rest` 21: text follows the
  // scheme, so "Basic" stays and "abc" gives way to the mask.
  std::size_t word_end = at;
  while (word_end < line.size() && !is_blank(line[word_end])) ++word_end;
  std::size_t rest = word_end;
  while (rest < line.size() && is_blank(line[rest])) ++rest;
  // A lone word may be the credential itself rather than a scheme.
  if (rest == line.size()) return std::string(line.substr(0, at)) + kTraceMask;
  return std::string(line.substr(0, word_end)) + ' ' + kTraceMask;
}

}  // namespace

std::string mask_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::size_t content_end = end == std::string_view::npos ? text.size() : end;
    // The ending, "\n" or "\r\n", stays out of mask_line and is copied afterwards; masking would
    // otherwise swallow it and join two header lines.
    if (content_end > at && text[content_end - 1] == '\r') --content_end;
    out += mask_line(text.substr(at, content_end - at));
    out += text.substr(content_end, next - content_end);
    at = next;
  }
  return out;
}

std::optional<std::string> trace_text(curl_infotype type, std::string_view data) {
  const char *prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return std::nullopt;  // bodies and TLS data are not traced
  }
  return prefix + mask_credentials(data);
}

namespace {

int print_trace(CURL *, curl_infotype type, char *data, std::size_t size, void *) {
  links::guarded_void("trace", [&] {
    // The size must go along: libcurl does not end `data` with a zero byte.
    if (const auto text = trace_text(type, std::string_view(data, size)))
      std::fwrite(text->data(), 1, text->size(), stderr);
  });
  return 0;
}

}  // namespace

CURLcode set_masked_trace(CURL *handle) { return curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, print_trace); }

}  // namespace cloudlink
