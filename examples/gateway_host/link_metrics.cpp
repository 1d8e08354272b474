#include "link_metrics.h"

#include "link.h"

namespace host {

MetricsSnapshot link_metrics(const Bridge *bridge, const std::string &version) {
  MetricsSnapshot snapshot;
  snapshot.version = version;
  for (Link &l : links()) {
    // Loaded: the link runs, or is about to (the first write comes before
    // the starts).
    if (!l.api.publish) continue;
    LinkMetrics m;
    m.name = l.name();
    m.connects = l.connects;
    if (l.api.row().has_disconnect_slot) {
      m.up = l.clock.up();
      m.losses = l.losses;
    }
    snapshot.links.push_back(m);
  }
  const Link &cloud = link(Kind::cloud);
  if (cloud.api.publish) snapshot.failovers = cloud.timer ? cloud.timer->ended() : 0;
  if (bridge) {
    const BridgeCounts c = bridge->counts();
    snapshot.outbox = OutboxMetrics{c.accepted, c.delivered, c.resent, c.dropped, c.waiting, c.in_flight};
  }
  return snapshot;
}

}  // namespace host
