#include "nodelay.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

bool apply_nodelay(mosquitto *client, const Setting &row, const char *function) {
  bool valid = true;
  const bool on = parse_nodelay(setting_text(row), valid).value_or(kNodelayDefault);
  if (!valid) std::fprintf(stderr, "%s: %s %s; using %s.\n", function, row.name, row.refusal, row.fallback);
  // With TLS the client's first records go out before the broker has
  // answered; without Nagle the early CONNECT met the broker's Nagle and
  // this side's delayed ACK, about 40 ms per connect. A connect is
  // therefore the same with either setting.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 0);
  return on;
}

void socket_nodelay_on(mosquitto *client) {
  const int on = 1;
  // Best effort: a socket already closed leaves nothing to change.
  (void)setsockopt(mosquitto_socket(client), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace links
