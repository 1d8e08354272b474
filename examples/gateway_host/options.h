// gateway-host's command line and configuration file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
  // Time the connected cloud may leave QoS 1 messages unacknowledged before
  // its run is ended as a failover (0: never).
  std::chrono::milliseconds ack_failover{10000};
  // The spread of the cloud link's pause before each reconnect after a
  // loss (1 s plus a draw up to this long), so that a fleet's reconnects
  // are not in step.
  std::chrono::milliseconds reconnect_jitter{3000};
  std::size_t queue_size = 1000;
  std::string queue_dir;
  std::string metrics_file;  // empty: none
  bool verbose = false;
  // Files that hold the cloud link's secrets (secrets.h); empty: none.
  std::string http_credential_file;
  std::string psk_file;
  std::string psk_identity_file;
  std::string upload_token_file;

  // The configuration file (--config); empty: none is read.
  std::string config_file;
  // The command line's options in their order, applied over the file
  // again at every reload.
  std::vector<std::pair<std::string, std::string>> command_line;
  // The text of every option that was set, by its name, from the file and
  // the command line together: what a reload compares.
  std::map<std::string, std::string> given;
};

// The exit status of a configuration that cannot be used (EX_CONFIG): a
// service manager is told not to start the host again until it is mended.
constexpr int kExitConfig = 78;

void usage(FILE *to);
// False when the program should end at once with `exit_code`: after the
// usage text or the version, or after one line about what was refused
// (2 for the command line, kExitConfig for the configuration file).
bool parse(int argc, char **argv, Options &options, int &exit_code);
// The configuration again, as at the start: the file of `running` read
// anew with `running`'s command line over it. False with one line in
// `error` (the file and line, without the value) when it cannot be used.
bool reread(const Options &running, Options &next, std::string &error);

// What a reload does when an option's text changes, as the options table
// says; the link bits are those of the links that read the option.
enum Scope : unsigned {
  kCloudLink = 1,
  kLocalLink = 2,
  kUartLink = 4,
  kAtOnce = 8,    // applied to the running links as they are
  kAtStart = 16,  // read at the start only: a reload keeps the running value
  kRunsLink = 32,  // set or empty, it says whether its link runs: turning a link on or off needs a restart
};
// The scope of the option named `name`; 0 when there is none.
unsigned scope_of(const std::string &name);
// An Options from the texts of `given` alone (each one accepted before).
Options from_given(const std::map<std::string, std::string> &given);

}  // namespace host
