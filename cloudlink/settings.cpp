#include "settings.h"

namespace cloudlink {

bool holds_control_character(std::string_view value) {
  // As unsigned char, bytes from 0x80 up cannot turn negative and pass for control characters.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::optional<Psk> choose_psk(long pid, const std::optional<std::string> &key,
                              const std::optional<std::string> &identity, std::string &error) {
  Psk psk{std::to_string(pid), std::to_string(pid)};
  auto take = [&](const links::Setting &row, const std::optional<std::string> &value, std::string &chosen) {
    if (!value) return true;
    if (!links::in_form(row, *value)) {
      error = links::refusal_text(row);
      return false;
    }
    chosen = *value;
    return true;
  };
  if (!take(kPsk, key, psk.key) || !take(kPskIdentity, identity, psk.identity)) return std::nullopt;
  return psk;
}

}  // namespace cloudlink
