/*
 * Turns an environment variable into the client's TCP_NODELAY option, with the default standing in
 * whenever parsing yields no choice.
 */
#include "nodelay.h"

#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace links {

std::optional<bool> parse_nodelay(const char *text, bool &valid) {
  valid = true;
  if (!text || !*text) return std::nullopt;
  // The whole text must match, so "01" or "1 " counts as malformed.
  if (std::strcmp(text, "1") == 0) return true;
  if (std::strcmp(text, "0") == 0) return false;
  valid = false;
  return std::nullopt;
}

void apply_nodelay(mosquitto *client, const char *variable, const char *function) {
  bool valid = true;
  const bool on = parse_nodelay(std::getenv(variable), valid).value_or(kNodelayDefault);
  if (!valid)
    std::fprintf(stderr, "%s: %s must be 0 or 1; using %d.\n", function, variable, kNodelayDefault ? 1 : 0);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, on ? 1 : 0);
}

}  // namespace links
