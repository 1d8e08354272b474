// The server side of HTTP Digest authentication (RFC 7616, MD5, qop=auth),
// as the fleet's server-info endpoint checks the gateways' requests.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace fleet {

std::string md5_hex(const std::string &text);

// The parameters of an "Authorization: Digest ..." value; empty when it is
// not a Digest one.
std::map<std::string, std::string> digest_parameters(const std::string &authorization);

// True when `authorization` answers a challenge of `realm` with one of our
// nonces (`nonce_ok`) for `method` with the password of `user`.
bool digest_valid(const std::string &authorization, const std::string &method, const std::string &user,
                  const std::string &password, const std::string &realm, const std::function<bool(const std::string &)> &nonce_ok);

}  // namespace fleet
