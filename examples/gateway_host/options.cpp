#include "options.h"

#include <getopt.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "records.h"

namespace host {

namespace {

// A number of seconds (fractions allowed) from 0 to `most`, in milliseconds.
bool seconds_value(const char *text, double most, std::chrono::milliseconds &out) {
  char *end = nullptr;
  double value = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || !std::isfinite(value) || value < 0 || value > most) return false;
  out = std::chrono::milliseconds(static_cast<long long>(std::llround(value * 1000.0)));
  return true;
}

bool count_value(const char *text, long long least, long long most, long long &out) {
  char *end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < least || value > most) return false;
  out = value;
  return true;
}

// How an option's argument goes into its field of Options: false when it
// is out of range.
template <std::string Options::*field>
bool text(const char *argument, Options &options) {
  options.*field = argument;
  return true;
}
template <std::chrono::milliseconds Options::*field, int most>
bool seconds(const char *argument, Options &options) {
  return seconds_value(argument, most, options.*field);
}
bool retry_cap(const char *argument, Options &options) {
  return seconds_value(argument, 86400, options.retry_cap) && options.retry_cap.count() != 0;
}
bool reconnect_jitter(const char *argument, Options &options) {
  long long count = 0;
  const bool in_range = count_value(argument, 0, 60000, count);
  options.reconnect_jitter = std::chrono::milliseconds(count);
  return in_range;
}
bool queue_size(const char *argument, Options &options) {
  long long count = 0;
  const bool in_range = count_value(argument, 1, 10000000, count);
  options.queue_size = static_cast<std::size_t>(count);
  return in_range;
}
bool verbose(const char *, Options &options) {
  options.verbose = true;
  return true;
}

struct OptionRow {
  const char *name;      // without the leading --
  const char *argument;  // the argument as the usage text names it; null: the option takes none
  // The usage text, its lines parted by '\n'. The default follows the last
  // line, or stands on a line of its own when the text ends with '\n'.
  const char *help;
  const char *fallback;  // the value that applies when the option is not given, if the usage shows it
  bool (*apply)(const char *argument, Options &options);  // null: print the usage and end
  const char *problem;   // the error when `apply` refuses the argument
};

// In the order of the usage text.
const OptionRow kOptions[] = {
    {"local", "HOST", "run the local link to the broker on port 1883 of HOST", nullptr,
     &text<&Options::local_host>, nullptr},
    {"uart", "HOST",
     "run as the serial-side process: the UART link to HOST\n"
     "(not together with --local: the two share their objects)",
     nullptr, &text<&Options::uart_host>, nullptr},
    {"cloud", "URL", "fetch the server info from URL, then run the cloud link", nullptr,
     &text<&Options::cloud_url>, nullptr},
    {"gwid", "ID", "gateway id, at most 23 characters", "GW0001", &text<&Options::gwid>, nullptr},
    {"cloud-params", "JSON", "body of the server-info request (default {\"gwID\":\"<gwid>\"})", nullptr,
     &text<&Options::cloud_params>, nullptr},
    {"to-local", "TOPIC", "local topic that cloud requests go to", "gw/cloud/req", &text<&Options::to_local>,
     nullptr},
    {"lib-dir", "DIR", "folder of the libraries (default: the installed one)", nullptr, &text<&Options::lib_dir>,
     nullptr},
    {"retry", "SECONDS",
     "base of the pause before a link starts again: a random\n"
     "pause up to base * 2^failures, at most --retry-cap;\n"
     "0: never start again",
     "5", &seconds<&Options::retry, 3600>, "--retry takes 0 to 3600 seconds"},
    {"retry-cap", "SECONDS", "the longest such pause", "300", &retry_cap,
     "--retry-cap takes more than 0 and up to 86400 seconds"},
    {"failover", "SECONDS",
     "end a cloud run that is not back this long after a loss,\n"
     "so that the server info is fetched again; 0: never\n",
     "5", &seconds<&Options::failover, 3600>, "--failover takes 0 to 3600 seconds"},
    {"local-failover", "SECONDS", "the same for the local link", "15", &seconds<&Options::local_failover, 3600>,
     "--local-failover takes 0 to 3600 seconds"},
    {"reconnect-jitter", "MS",
     "after a cloud loss, wait up to this long before\n"
     "libmosquitto reconnects, so a fleet does not reconnect\n"
     "in step; 0: no wait",
     "1000", &reconnect_jitter, "--reconnect-jitter takes 0 to 60000 milliseconds"},
    {"queue-size", "N",
     "messages for the cloud kept while it is unreachable;\n"
     "when full the oldest is dropped",
     "1000", &queue_size, "--queue-size takes 1 to 10000000 messages"},
    {"queue-dir", "DIR",
     "keep those messages on disk in DIR too, so that a\n"
     "restart of the host loses none (one DIR per host)",
     nullptr, &text<&Options::queue_dir>, nullptr},
    {"metrics-file", "PATH",
     "write the links' and messages' counts to PATH for\n"
     "Prometheus (the node exporter's textfile collector\n"
     "reads *.prom files), within 0.1 s of a change",
     nullptr, &text<&Options::metrics_file>, nullptr},
    {"verbose", nullptr, "print libmosquitto's log lines", nullptr, &verbose, nullptr},
    {"help", nullptr, "print this and exit", nullptr, nullptr, nullptr},
};

// getopt_long's value for row i: above every short option character.
constexpr int kFirstValue = 256;

// "  --name ARG" and the help in a column 22 characters in, or on the next
// line when the two do not fit side by side.
std::string usage_lines(const OptionRow &row) {
  constexpr std::size_t kWidth = 20;
  const std::string indent(kWidth + 2, ' ');
  std::string left = std::string("--") + row.name;
  if (row.argument) left += std::string(" ") + row.argument;
  std::string help = row.help;
  if (row.fallback) help += std::string(help.back() == '\n' ? "" : " ") + "(default " + row.fallback + ")";
  std::string out = "  " + left + (left.size() < kWidth ? std::string(kWidth - left.size(), ' ') : "\n" + indent);
  for (char c : help) out += c == '\n' ? "\n" + indent : std::string(1, c);
  return out + "\n";
}

}  // namespace

void usage(FILE *to) {
  std::fputs(
      "Usage: gateway-host [OPTIONS]\n"
      "Reference host of libcloudlink, liblocallink and libuartlink.\n"
      "\n",
      to);
  for (const OptionRow &row : kOptions) std::fputs(usage_lines(row).c_str(), to);
  std::fputs(
      "\n"
      "Messages on the local request topic go to the cloud data topic with QoS 1;\n"
      "cloud requests go to the local broker on --to-local. Ctrl-C or SIGTERM ends\n"
      "every link. SIGHUP asks for a reload (no configuration file is read, so\n"
      "nothing changes), SIGUSR1 prints one status line and SIGUSR2 is ignored:\n"
      "all three leave the links as they are.\n"
      "The cloud link reads CLOUDLINK_HTTP_CREDENTIAL (user:password\n"
      "for the Digest-authenticated server-info request), CLOUDLINK_PSK and\n"
      "CLOUDLINK_PSK_IDENTITY (default: the process id) and CLOUDLINK_CA_FILE\n"
      "from the environment.\n"
      "Exit status 0 after a stop by SIGINT or SIGTERM, or when the links ended by\n"
      "themselves and each had connected at least once; 1 when a link ended by\n"
      "itself without ever connecting, or a library, the --queue-dir folder or\n"
      "the --metrics-file could not be used; 2 for a usage error. A line names\n"
      "each link that never connected, also after a requested stop.\n",
      to);
}

bool parse(int argc, char **argv, Options &options, int &exit_code) {
  std::vector<option> longopts;
  for (const OptionRow &row : kOptions)
    longopts.push_back({row.name, row.argument ? required_argument : no_argument, nullptr,
                        kFirstValue + static_cast<int>(&row - kOptions)});
  longopts.push_back({nullptr, 0, nullptr, 0});
  const char *problem = nullptr;
  int c;
  while (!problem && (c = getopt_long(argc, argv, "", longopts.data(), nullptr)) != -1) {
    const std::size_t index = static_cast<std::size_t>(c - kFirstValue);
    if (c < kFirstValue || index >= std::size(kOptions)) {
      usage(stderr);
      exit_code = 2;
      return false;
    }
    const OptionRow &row = kOptions[index];
    if (!row.apply) {
      usage(stdout);
      exit_code = 0;
      return false;
    }
    if (!row.apply(optarg, options)) problem = row.problem;
  }
  if (problem) {
    std::fprintf(stderr, "gateway-host: %s\n", problem);
    exit_code = 2;
    return false;
  }
  if (optind < argc) problem = "unexpected argument";
  else if (options.local_host.empty() && options.uart_host.empty() && options.cloud_url.empty())
    problem = "name at least one of --local, --uart and --cloud";
  else if (!options.local_host.empty() && !options.uart_host.empty())
    problem = "--local and --uart run in separate processes";
  else if (options.gwid.empty() || options.gwid.size() > kMaxGatewayId)
    problem = "--gwid takes 1 to 23 characters";
  else if (options.local_host.size() > kMaxBrokerHost || options.uart_host.size() > kMaxBrokerHost)
    problem = "a broker host takes at most 99 characters";
  else if (options.to_local == "gw/tesmorcc")
    problem = "--to-local must differ from the local request topic, or requests would loop";
  if (problem) {
    std::fprintf(stderr, "gateway-host: %s (see --help)\n", problem);
    exit_code = 2;
    return false;
  }
  return true;
}

}  // namespace host
