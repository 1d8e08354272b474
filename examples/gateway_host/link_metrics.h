// The snapshot of gateway-host's links and bridge that --metrics-file
// writes (metrics.h).
#pragma once

#include <string>

#include "bridge.h"
#include "metrics.h"

namespace host {

// The links that run, their connects and losses (the UART link: connects
// only, since its library tells the host of no losses), the cloud runs
// that the loss timer ended, and the bridge's counts (null: no cloud link).
MetricsSnapshot link_metrics(const Bridge *bridge, const std::string &version);

}  // namespace host
