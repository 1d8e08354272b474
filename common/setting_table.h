// The libraries' settings are environment variables, each a row of its
// library's table (cloudlink's in cloudlink/settings.h, the local links'
// here): what the documents tell about it and what the code checks. Every
// read goes through a row, so a setting's name and its refusal are written
// once. Header only: the tests read the tables without the libraries
// exporting them.
#pragma once

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace links {

struct Setting {
  const char *name;
  const char *form;                        // the values it takes, in words
  bool (*check)(std::string_view value);   // the form; null: any value
  const char *fallback;                    // what applies when unset (or empty): the value, or in
                                           // words; null: nothing, the reading call is refused
  bool request_line;                       // goes into a request or header line: control characters refused
  bool secret;                             // never printed
  std::array<const char *, 4> readers;     // the exported functions that read it (null: no more)
  const char *refusal;                     // follows the name in the line about a value out of form
                                           // (or, when required, unset); null: none but kControlRefusal
};

// The checks of the forms. Empty values never reach them: empty is unset.
constexpr bool hex_up_to_64(std::string_view value) {
  if (value.size() > 64) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}
constexpr bool up_to_127(std::string_view value) { return value.size() <= 127; }
constexpr bool decimal_digits(std::string_view value) {
  for (char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}
constexpr bool six_digits(std::string_view value) { return value.size() == 6 && decimal_digits(value); }
// 1 to 999999.
constexpr bool seconds_1_to_999999(std::string_view value) {
  return value.size() <= 6 && decimal_digits(value) && value.find_first_not_of('0') != std::string_view::npos;
}
constexpr bool zero_or_one(std::string_view value) { return value == "0" || value == "1"; }

// The refusal of a value with a control character in a request-line
// setting, after its name.
inline constexpr const char *kControlRefusal = "holds a control character.";

// The text of `row` in the environment; null when unset or empty.
inline const char *setting_text(const Setting &row) {
  const char *value = std::getenv(row.name);
  return value && *value ? value : nullptr;
}
inline std::optional<std::string> setting_value(const Setting &row) {
  const char *value = setting_text(row);
  if (!value) return std::nullopt;
  return std::string(value);
}

constexpr bool in_form(const Setting &row, std::string_view value) { return !row.check || row.check(value); }

// "<name> <refusal>": the reason a value out of form (or a required setting
// unset) is refused, without the value.
inline std::string refusal_text(const Setting &row) { return std::string(row.name) + " " + row.refusal; }

// The local links' settings: liblocallink and libuartlink both read them.
inline constexpr Setting kLocalNodelay{
    "LOCALLINK_TCP_NODELAY", "0 or 1", &zero_or_one, "1", false, false,
    {"start_client_local", "start_client_uart"}, "must be 0 or 1"};

inline constexpr std::array<const Setting *, 1> kLocalSettings{&kLocalNodelay};

}  // namespace links
