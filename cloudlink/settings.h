// cloudlink's settings: environment variables, read when they are needed.
// An empty value counts as unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudlink {

std::optional<std::string> setting(const char *name);

// True when `value` holds a control character: a byte below 0x20, or 0x7F.
bool holds_control_character(std::string_view value);

// The TLS pre-shared key and its identity. The cloud broker expects the
// process id in decimal as both; CLOUDLINK_PSK (1 to 64 hexadecimal digits)
// and CLOUDLINK_PSK_IDENTITY (1 to 127 characters) replace them. A replaced
// key never becomes the identity, which goes over the wire in the clear.
struct Psk {
  std::string key;
  std::string identity;
};
// nullopt, with the reason in `error`, when a setting is outside its form.
std::optional<Psk> choose_psk(long pid, const std::optional<std::string> &key,
                              const std::optional<std::string> &identity, std::string &error);

}  // namespace cloudlink
