// The fleet benchmark's figures from event times, as pure functions.
#pragma once

#include <cstddef>
#include <vector>

namespace fleet {

// Seconds since the run's start.
using Times = std::vector<double>;

// The largest number of events inside any window of `width` seconds
// (sliding, not fixed buckets).
std::size_t largest_in_window(Times times, double width);

// The q-quantile (0..1) by the nearest-rank rule; 0 for no values.
double quantile(Times values, double q);

}  // namespace fleet
