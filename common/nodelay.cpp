#include "nodelay.h"

#include <mosquitto.h>

#include <cstdio>
#include <cstring>

namespace links {

std::optional<bool> parse_nodelay(const char *text, bool &valid) {
  valid = true;
  if (!text || !*text) return std::nullopt;
  if (std::strcmp(text, "1") == 0) return true;
  if (std::strcmp(text, "0") == 0) return false;
  valid = false;
  return std::nullopt;
}

// The rows tell the same default.
static_assert(std::string_view(kLocalNodelay.fallback) == (kNodelayDefault ? "1" : "0"));

void apply_nodelay(mosquitto *client, const Setting &row, const char *function) {
  bool valid = true;
  const bool on = parse_nodelay(setting_text(row), valid).value_or(kNodelayDefault);
  if (!valid) std::fprintf(stderr, "%s: %s %s; using %s.\n", function, row.name, row.refusal, row.fallback);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, on ? 1 : 0);
}

}  // namespace links
