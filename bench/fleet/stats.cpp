/*
 * Both functions sort their own copy of the values, so callers may pass them in any order.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace fleet {

std::size_t largest_in_window(Times times, double width) {
  std::sort(times.begin(), times.end());
  std::size_t best = 0, first = 0;
  for (std::size_t last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= width) ++first;
    // The window is half-open: with width 1, events at 0 and 1 are not counted together.
    best = std::max(best, last - first + 1);
  }
  return best;
}

double quantile(Times values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  q = std::clamp(q, 0.0, 1.0);
  // Four values and q 0.5 give rank 2, the second smallest.
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  if (rank == 0) rank = 1;
  return values[rank - 1];
}

}  // namespace fleet
