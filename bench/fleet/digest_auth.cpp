/*
 * Checks a Digest answer by computing it again. The header value is split into a map of
 * parameters, the hashes are rebuilt from the known user, realm and password together with the
 * values the client sent, and the result is compared with the client's response. Nothing is kept
 * between calls; whether a nonce counts is decided by the caller's function.
 */
#include "digest_auth.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>

namespace fleet {

std::string md5_hex(const std::string &text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  // Two hex digits and the terminating NUL. The 16 bytes of an MD5 digest thus become 32 lowercase
  // characters.
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

std::map<std::string, std::string> digest_parameters(const std::string &authorization) {
  std::map<std::string, std::string> out;
  const std::string scheme = "Digest ";
  if (authorization.compare(0, scheme.size(), scheme) != 0) return out;
  std::size_t at = scheme.size();
  while (at < authorization.size()) {
    while (at < authorization.size() && (authorization[at] == ' ' || authorization[at] == ',')) ++at;
    std::size_t equals = authorization.find('=', at);
    if (equals == std::string::npos) break;
    std::string key = authorization.substr(at, equals - at);
    // Names are stored in lower case so that lookups need one spelling. If a name comes twice, the
    // later value replaces the earlier.
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    at = equals + 1;
    std::string value;
    if (at < authorization.size() && authorization[at] == '"') {
      ++at;
      while (at < authorization.size() && authorization[at] != '"') {
        // A backslash is dropped and the character after it kept as it is, so a\"b is read as a"b
        // and the quote does not end the value.
        if (authorization[at] == '\\' && at + 1 < authorization.size()) ++at;
        value += authorization[at++];
      }
      // Steps over the closing quote. If that quote is missing, the position passes the end and
      // the outer loop stops.
      ++at;
    } else {
      std::size_t end = authorization.find(',', at);
      if (end == std::string::npos) end = authorization.size();
      value = authorization.substr(at, end - at);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      at = end;
    }
    out[key] = value;
  }
  return out;
}

bool digest_valid(const std::string &authorization, const std::string &method, const std::string &user,
                  const std::string &password, const std::string &realm, const std::function<bool(const std::string &)> &nonce_ok) {
  auto p = digest_parameters(authorization);
  // Looking up a missing parameter yields an empty string, so an empty map from another scheme
  // fails at the qop test at the latest.
  if (p["username"] != user || p["realm"] != realm || !nonce_ok(p["nonce"]) || p["qop"] != "auth") return false;
  const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
  const std::string ha2 = md5_hex(method + ":" + p["uri"]);
  const std::string expected =
      md5_hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
  return expected == p["response"];
}

}  // namespace fleet
