#include "nodelay.h"

#include <mosquitto.h>
#include <linux/tcp.h>  // struct tcp_info with tcpi_min_rtt; also TCP_NODELAY
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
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

namespace {

void set_nodelay(int fd, int on) {
  // Best effort: a socket already closed leaves nothing to change. Setting
  // it sends at once what Nagle holds.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Over a 64 kbit/s link sent 50 small messages a second the round trip
// grew from 40 to 240 ms; over 300 +- 50 ms of delay it stays within 1.4 of
// its smallest, and a fast wire's delayed ACKs add at most about 40 ms.
constexpr std::uint32_t kFullRatio = 3;
constexpr std::uint32_t kFullMargin_us = 60'000;
// Back near the smallest: half again of it.
constexpr std::uint32_t kDrainedRatioTenths = 15;

}  // namespace

void socket_nodelay_on(mosquitto *client) { set_nodelay(mosquitto_socket(client), 1); }

bool nagle_wanted(bool coalescing, const LinkReading &link) {
  if (link.min_rtt_us == 0 || link.srtt_us == 0) return false;
  const std::uint64_t srtt = link.srtt_us, least = link.min_rtt_us;
  // Nothing in flight: whatever is sent next goes at once either way.
  if (link.in_flight == 0) return false;
  if (!coalescing) return srtt >= kFullRatio * least && srtt >= least + kFullMargin_us;
  return srtt * 10 >= kDrainedRatioTenths * least;
}

void follow_link(mosquitto *client, bool &coalescing) {
  const int fd = mosquitto_socket(client);
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
  // An older kernel's shorter answer has no smallest round trip.
  if (length < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt) return;
  const bool wanted = nagle_wanted(coalescing, {info.tcpi_rtt, info.tcpi_min_rtt, info.tcpi_unacked});
  if (wanted == coalescing) return;
  set_nodelay(fd, wanted ? 0 : 1);
  coalescing = wanted;
}

}  // namespace links
