// gateway-host's command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace host {

struct Options {
  std::string local_host;
  std::string uart_host;
  std::string cloud_url;
  std::string gwid = "GW0001";
  std::string cloud_params;  // empty: {"gwID":"<gwid>"}
  std::string to_local = "gw/cloud/req";
  std::string lib_dir;  // empty: next to the program, as installed
  // Pause before a link starts again: the base of the backoff (0: never
  // again) and its cap.
  std::chrono::milliseconds retry{5000};
  std::chrono::milliseconds retry_cap{300000};
  // Time a lost link has to come back before its run is ended (0: never).
  std::chrono::milliseconds failover{5000};
  std::chrono::milliseconds local_failover{15000};
  // The cloud link's pause on the loop thread after a loss, drawn up to
  // this long, so that libmosquitto's 1 s reconnects of a fleet are not in
  // step.
  std::chrono::milliseconds reconnect_jitter{1000};
  std::size_t queue_size = 1000;
  std::string queue_dir;
  std::string metrics_file;  // empty: none
  bool verbose = false;
};

void usage(FILE *to);
// False when the program should end at once with `exit_code`.
bool parse(int argc, char **argv, Options &options, int &exit_code);

}  // namespace host
