// What the checks of the source tree found, one finding a line, for a
// failure message.
#pragma once

#include <string>
#include <vector>

inline std::string listed(const std::vector<std::string> &findings) {
  std::string out;
  for (const std::string &finding : findings) out += "\n  " + finding;
  return out;
}
