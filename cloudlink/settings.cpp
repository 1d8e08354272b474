/*
 * Reads settings from the environment and checks their form; choose_psk works on values its caller
 * passes in.
 */
#include "settings.h"

#include <cctype>
#include <cstdlib>

namespace cloudlink {

std::optional<std::string> setting(const char *name) {
  // Copied below, since a later change to the environment may invalidate getenv's pointer.
  const char *value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool holds_control_character(std::string_view value) {
  // As unsigned char, bytes from 0x80 up cannot turn negative and pass for control characters.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::optional<Psk> choose_psk(long pid, const std::optional<std::string> &key,
                              const std::optional<std::string> &identity, std::string &error) {
  // Each setting replaces its own field alone: with only a key given, process 812 keeps the
  // identity "812".
  Psk psk{std::to_string(pid), std::to_string(pid)};
  if (key) {
    bool hex = key->size() <= 64;
    for (unsigned char c : *key) hex = hex && std::isxdigit(c);
    if (!hex) {
      error = "CLOUDLINK_PSK must be 1 to 64 hexadecimal digits";
      return std::nullopt;
    }
    psk.key = *key;
  }
  if (identity) {
    if (identity->size() > 127) {
      error = "CLOUDLINK_PSK_IDENTITY must be 1 to 127 characters";
      return std::nullopt;
    }
    psk.identity = *identity;
  }
  return psk;
}

}  // namespace cloudlink
