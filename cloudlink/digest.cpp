// get_digest: the server-info document into an mqttsinfo record.
#include <json/json.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "cloudlink.h"
#include "guard.h"
#include "results.h"

namespace {

using links::kDigestGranted;
using links::kDigestRefused;

// A decimal integer as the server writes it: leading blanks and a sign,
// digits up to the first other character, 0 without digits. nullopt when it
// does not fit 32 bits.
std::optional<int32_t> parse_decimal(const std::string &text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The index moves past either sign, but only a minus sets the flag.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // The limit is one above INT32_MAX because the sign is applied later: "-2147483648" must pass,
    // while "2147483648" is refused after the loop. Stopping here also keeps a long run of digits
    // from overflowing the 64-bit value.
    if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// A text member; the record's field holds it up to its first zero byte.
struct Text {
  const char *member;
  std::string value;
};

// A missing member, or a null parent, reads as an empty string, and a number comes back as its
// decimal text. A parent of another type, or a member that is an object or array, throws a Json
// exception, which get_digest catches.
std::string text_of(const Json::Value &parent, const char *member) {
  const std::string s = parent[member].asString();
  return s.substr(0, std::strlen(s.c_str()));
}

// The width includes the terminating zero, so a field of 32 bytes takes at most 31 characters.
bool fits(const Text &text, std::size_t width) {
  if (text.value.size() < width) return true;
  std::printf("%s is longer than %zu characters, do nothing.\n", text.member, width - 1);
  return false;
}

// Copies the terminating zero too and checks no bounds: call fits() with the same field's size
// first.
template <std::size_t N>
void put(char (&field)[N], const std::string &value) {
  std::memcpy(field, value.c_str(), value.size() + 1);
}

int read_document(mqttsinfo &info, const std::string &document) {
  Json::Value root;
  {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
#pragma GCC diagnostic pop
    if (!reader.parse(document, root)) return kDigestRefused;
  }
  if (!root.isObject() && !root.isNull()) {
    std::puts("server info is not an object, do nothing.");
    return kDigestRefused;
  }
  if (!root.isMember("resultCode")) {
    std::puts("Code is not exist, i donot konw the result, so do nothing.");
    return kDigestRefused;
  }
  const std::optional<int32_t> code = parse_decimal(root["resultCode"].asString());
  if (!code || *code != 0) {
    std::puts("return code valid, do nothing.");
    return kDigestRefused;
  }
  if (!root.isMember("data")) {
    std::puts("return data valid, do nothing.");
    return kDigestRefused;
  }

  // Everything is read and checked before the record is touched, so a
  // refused document leaves it as the caller passed it.
  const Json::Value &data = root["data"];
  const Json::Value &mqs = data["mqsUrl"];
  const Json::Value &reported = root["mqsUrl"];
  const Text devicekey{"deviceKey", text_of(data, "deviceKey")};
  const Text port_text{"port", text_of(mqs, "port")};
  const Text user{"user", text_of(mqs, "user")};
  const Text host{"host", text_of(mqs, "host")};
  const Text passwd{"passwd", text_of(mqs, "passwd")};
  const Text salt{"salt", text_of(data, "salt")};
  const Text echostr{"echostr", text_of(data, "echostr")};
  const int32_t ssl = reported["ssl"].asInt();
  const int32_t qos = reported["qos"].asInt();
  const int32_t encrypt = reported["encrypt"].asInt();
  const std::optional<int32_t> port = parse_decimal(port_text.value);
  if (!port) {
    std::puts("port is out of range, do nothing.");
    return kDigestRefused;
  }
  const Text &digest = !echostr.value.empty() ? echostr : salt;
  if (!fits(devicekey, sizeof info.devicekey) || !fits(user, sizeof info.username) ||
      !fits(host, sizeof info.domain) || !fits(passwd, sizeof info.password) ||
      !fits(digest, sizeof info.digest))
    return kDigestRefused;

  put(info.devicekey, devicekey.value);
  info.port = *port;
  put(info.username, user.value);
  put(info.domain, host.value);
  put(info.password, passwd.value);
  if (!digest.value.empty()) put(info.digest, digest.value);
  info.ssl = ssl;
  info.qos = qos;
  info.encrypt = encrypt;
  return kDigestGranted;
}

}  // namespace

int get_digest(mqttsinfo *info, std::string &document) {
  return links::guarded("get_digest", kDigestRefused, [&] {
    if (!info) {
      std::fputs("get_digest: refused: the record is missing (null).\n", stderr);
      return kDigestRefused;
    }
    try {
      return read_document(*info, document);
    } catch (const Json::Exception &) {
      std::puts("server info unusable, do nothing.");
      return kDigestRefused;
    }
  });
}
