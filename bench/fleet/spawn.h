// Programs of the fleet benchmark started with an environment of their own
// (the gateways' keys, the broker nodes' folders), stopped by pid.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace fleet {

// Starts `argv` with the harness's environment plus `env`, its standard
// output and error on `out_fd` (or, when -1, appended to `log`).
pid_t spawn_env(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                const std::string &log, int out_fd = -1);

// Resident set and proportional set size of a process, in KiB (smaps_rollup).
struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
};
Memory memory_of(pid_t pid);

}  // namespace fleet
