#include "options.h"

#include <getopt.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "config.h"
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
// On the command line a flag takes no argument; in the file it is yes or no.
bool verbose(const char *argument, Options &options) {
  const std::string value = argument ? argument : "yes";
  options.verbose = value == "yes";
  return value == "yes" || value == "no";
}

struct OptionRow {
  const char *name;      // without the leading --
  const char *argument;  // the argument as the usage text names it; null: the option takes none
  // The usage text, its lines parted by '\n'. The default follows the last
  // line, or stands on a line of its own when the text ends with '\n'.
  const char *help;
  const char *fallback;  // the value that applies when the option is not given, if the usage shows it
  bool (*apply)(const char *argument, Options &options);  // null: --help, --version
  const char *problem;   // follows the option's name when `apply` refuses the argument
  unsigned scope;        // what a reload does when it changes (Scope); 0: the command line only
};

constexpr unsigned kLinks = kCloudLink | kLocalLink;

// In the order of the usage text.
const OptionRow kOptions[] = {
    {"config", "FILE",
     "read the options from FILE first, one key = value a line\n"
     "(key: the option's name); the command line overrides it;\n"
     "SIGHUP reads it again",
     nullptr, &text<&Options::config_file>, nullptr, 0},
    {"local", "HOST", "run the local link to the broker on port 1883 of HOST", nullptr,
     &text<&Options::local_host>, nullptr, kLocalLink | kRunsLink},
    {"uart", "HOST",
     "run as the serial-side process: the UART link to HOST\n"
     "(not together with --local: the two share their objects)",
     nullptr, &text<&Options::uart_host>, nullptr, kUartLink | kRunsLink},
    {"cloud", "URL", "fetch the server info from URL, then run the cloud link", nullptr,
     &text<&Options::cloud_url>, nullptr, kCloudLink | kRunsLink},
    {"gwid", "ID", "gateway id, at most 23 characters", "GW0001", &text<&Options::gwid>, nullptr,
     kLinks | kUartLink},
    {"cloud-params", "JSON", "body of the server-info request (default {\"gwID\":\"<gwid>\"})", nullptr,
     &text<&Options::cloud_params>, nullptr, kCloudLink},
    {"to-local", "TOPIC", "local topic that cloud requests go to", "gw/cloud/req", &text<&Options::to_local>,
     nullptr, kCloudLink},
    {"lib-dir", "DIR", "folder of the libraries (default: the installed one)", nullptr, &text<&Options::lib_dir>,
     nullptr, kAtStart},
    {"retry", "SECONDS",
     "base of the pause before a link starts again: a random\n"
     "pause up to base * 2^failures, at most --retry-cap;\n"
     "0: never start again",
     "5", &seconds<&Options::retry, 3600>, "takes 0 to 3600 seconds", kLinks},
    {"retry-cap", "SECONDS", "the longest such pause", "300", &retry_cap,
     "takes more than 0 and up to 86400 seconds", kLinks},
    {"failover", "SECONDS",
     "end a cloud run that is not back this long after a loss,\n"
     "so that the server info is fetched again (after a run\n"
     "that stayed connected, within 1.5 s); 0: never\n",
     "5", &seconds<&Options::failover, 3600>, "takes 0 to 3600 seconds", kCloudLink},
    {"ack-failover", "SECONDS",
     "end a connected cloud run whose broker acknowledges\n"
     "none of the messages outstanding for this long, as a\n"
     "failover (QoS 1 only); 0: never",
     "10", &seconds<&Options::ack_failover, 3600>, "takes 0 to 3600 seconds", kCloudLink},
    {"local-failover", "SECONDS", "the same for the local link", "15", &seconds<&Options::local_failover, 3600>,
     "takes 0 to 3600 seconds", kLocalLink},
    {"reconnect-jitter", "MS",
     "after a cloud loss, wait 1 s plus a random time up to\n"
     "this long before each reconnect, so a fleet does not\n"
     "reconnect in step; 0: 1 s",
     "3000", &reconnect_jitter, "takes 0 to 60000 milliseconds", kCloudLink},
    {"queue-size", "N",
     "messages for the cloud kept while it is unreachable;\n"
     "when full the oldest is dropped",
     "1000", &queue_size, "takes 1 to 10000000 messages", kAtStart},
    {"queue-dir", "DIR",
     "keep those messages on disk in DIR too, so that a\n"
     "restart of the host loses none (one DIR per host)",
     nullptr, &text<&Options::queue_dir>, nullptr, kAtStart},
    {"metrics-file", "PATH",
     "write the links' and messages' counts to PATH for\n"
     "Prometheus (the node exporter's textfile collector\n"
     "reads *.prom files), within 0.1 s of a change",
     nullptr, &text<&Options::metrics_file>, nullptr, kAtStart},
    {"http-credential-file", "FILE",
     "read CLOUDLINK_HTTP_CREDENTIAL (user:password) from FILE,\n"
     "which only its owner may read",
     nullptr, &text<&Options::http_credential_file>, nullptr, kAtStart},
    {"psk-file", "FILE", "read CLOUDLINK_PSK from FILE, the same way", nullptr, &text<&Options::psk_file>, nullptr,
     kAtStart},
    {"psk-identity-file", "FILE", "read CLOUDLINK_PSK_IDENTITY from FILE, the same way", nullptr,
     &text<&Options::psk_identity_file>, nullptr, kAtStart},
    {"upload-token-file", "FILE", "read CLOUDLINK_UPLOAD_TOKEN from FILE, the same way", nullptr,
     &text<&Options::upload_token_file>, nullptr, kAtStart},
    {"verbose", nullptr, "print libmosquitto's log lines (in the file: yes or no)", nullptr, &verbose,
     "takes yes or no", kAtOnce},
    {"version", nullptr, "print the version and exit", nullptr, nullptr, nullptr, 0},
    {"help", nullptr, "print this and exit", nullptr, nullptr, nullptr, 0},
};

const OptionRow *find_row(const std::string &name) {
  for (const OptionRow &row : kOptions)
    if (name == row.name) return &row;
  return nullptr;
}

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

// "--retry-cap" and the like, joined by commas and a final "and": the
// options that a reload leaves as they run.
std::string read_at_start_only() {
  std::vector<std::string> names;
  for (const OptionRow &row : kOptions)
    if (row.scope & kAtStart) names.push_back(std::string("--") + row.name);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

// `text` in lines of at most `width` characters, broken at spaces.
std::string wrapped(const std::string &text, std::size_t width) {
  std::string out, line;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(begin, end - begin);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    begin = end + 1;
  }
  return out + line + "\n";
}

// The one name an unknown key is shown by: what looks like an option's
// name, never a line's other text, which may be a secret pasted in.
std::string shown_key(const std::string &key) {
  const bool name_like = !key.empty() && key.size() <= 40 &&
                         key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
  return name_like ? " '" + key + "'" : "";
}

// Sets the option `name` from the file's line: false with the reason.
bool apply_line(const ConfigLine &line, Options &options, std::string &problem) {
  const OptionRow *row = find_row(line.key);
  if (!row) {
    problem = "unknown option" + shown_key(line.key);
  } else if (!row->apply || row->scope == 0) {
    problem = "'" + line.key + "' is an option of the command line only";
  } else if (!row->apply(line.value.c_str(), options)) {
    problem = "'" + line.key + "' " + row->problem;
  } else {
    options.given[line.key] = line.value;
    return true;
  }
  return false;
}

// What the links need and what cannot go together; null when it holds.
const char *misfit(const Options &options) {
  if (options.local_host.empty() && options.uart_host.empty() && options.cloud_url.empty())
    return "name at least one of --local, --uart and --cloud";
  if (!options.local_host.empty() && !options.uart_host.empty())
    return "--local and --uart run in separate processes";
  if (options.gwid.empty() || options.gwid.size() > kMaxGatewayId) return "--gwid takes 1 to 23 characters";
  if (options.local_host.size() > kMaxBrokerHost || options.uart_host.size() > kMaxBrokerHost)
    return "a broker host takes at most 99 characters";
  if (options.to_local == "gw/tesmorcc")
    return "--to-local must differ from the local request topic, or requests would loop";
  return nullptr;
}

// The file of `options.config_file` (when one is named) into `options`,
// then its command line over it, then the checks of the whole. False with
// the line to print after "gateway-host: ".
bool assemble(Options &options, std::string &error) {
  const std::string &file = options.config_file;
  if (!file.empty()) {
    std::vector<ConfigLine> lines;
    if (!read_config(file, lines, error)) return false;
    for (const ConfigLine &line : lines) {
      std::string problem;
      if (!apply_line(line, options, problem)) {
        error = file + ":" + std::to_string(line.number) + ": " + problem;
        return false;
      }
    }
  }
  // Each was accepted as the command line was read.
  for (const auto &[name, value] : options.command_line) {
    find_row(name)->apply(value.c_str(), options);
    options.given[name] = value;
  }
  options.given.erase("config");
  const char *problem = misfit(options);
  if (!problem) return true;
  if (file.empty())
    error = std::string(problem) + " (see --help)";
  else if (options.local_host.empty() && options.uart_host.empty() && options.cloud_url.empty())
    error = "not configured yet: name the links to run (local, uart or cloud) in " + file;
  else
    error = file + ": " + problem;
  return false;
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
      "every link. SIGHUP reloads: it reads the --config file again, with the\n"
      "command line over it, and starts again each link whose options changed;\n"
      "the others carry on. Turning a link on or off, the options of the UART link\n"
      "(which never ends) and these take effect at the next start only:\n",
      to);
  std::fputs(wrapped(read_at_start_only() + ".", 78).c_str(), to);
  std::fputs(
      "SIGUSR1 prints one status line and SIGUSR2 is ignored.\n"
      "The cloud link reads CLOUDLINK_HTTP_CREDENTIAL (user:password\n"
      "for the Digest-authenticated server-info request), CLOUDLINK_PSK and\n"
      "CLOUDLINK_PSK_IDENTITY (default: the process id) and CLOUDLINK_CA_FILE\n"
      "from the environment. The credential, the key, its identity and the\n"
      "upload token may come from files instead: the --*-file options, or the\n"
      "systemd credentials http-credential, psk, psk-identity and upload-token.\n"
      "Under a service manager that sets NOTIFY_SOCKET it reports its readiness,\n"
      "the links' states, reloads and its stop.\n"
      "Exit status 0 after a stop by SIGINT or SIGTERM, or when the links ended by\n"
      "themselves and each had connected at least once; 1 when a link ended by\n"
      "itself without ever connecting, or a library, the --queue-dir folder or\n"
      "the --metrics-file could not be used; 2 for a usage error; 78 when the\n"
      "configuration file or a secret cannot be used, or names no link. A line\n"
      "names each link that never connected, also after a requested stop.\n",
      to);
}

bool parse(int argc, char **argv, Options &options, int &exit_code) {
  std::vector<option> longopts;
  for (const OptionRow &row : kOptions)
    longopts.push_back({row.name, row.argument ? required_argument : no_argument, nullptr,
                        kFirstValue + static_cast<int>(&row - kOptions)});
  longopts.push_back({nullptr, 0, nullptr, 0});
  // The command line alone, each option checked as it comes: the first bad
  // one is what the line names.
  Options alone;
  const OptionRow *refused = nullptr;
  int c;
  while (!refused && (c = getopt_long(argc, argv, "", longopts.data(), nullptr)) != -1) {
    const std::size_t index = static_cast<std::size_t>(c - kFirstValue);
    if (c < kFirstValue || index >= std::size(kOptions)) {
      usage(stderr);
      exit_code = 2;
      return false;
    }
    const OptionRow &row = kOptions[index];
    if (!row.apply) {
      if (std::string(row.name) == "version")
        std::printf("gateway-host %s\n", GATEWAY_HOST_VERSION);
      else
        usage(stdout);
      exit_code = 0;
      return false;
    }
    const std::string value = optarg ? optarg : "yes";
    if (!row.apply(value.c_str(), alone)) refused = &row;
    options.command_line.emplace_back(row.name, value);
  }
  if (refused) {
    std::fprintf(stderr, "gateway-host: --%s %s\n", refused->name, refused->problem);
    exit_code = 2;
    return false;
  }
  if (optind < argc) {
    std::fprintf(stderr, "gateway-host: unexpected argument (see --help)\n");
    exit_code = 2;
    return false;
  }
  options.config_file = alone.config_file;
  std::string error;
  if (assemble(options, error)) return true;
  std::fprintf(stderr, "gateway-host: %s\n", error.c_str());
  exit_code = options.config_file.empty() ? 2 : kExitConfig;
  return false;
}

bool reread(const Options &running, Options &next, std::string &error) {
  next = Options{};
  next.config_file = running.config_file;
  next.command_line = running.command_line;
  return assemble(next, error);
}

unsigned scope_of(const std::string &name) {
  const OptionRow *row = find_row(name);
  return row ? row->scope : 0;
}

Options from_given(const std::map<std::string, std::string> &given) {
  Options options;
  for (const auto &[name, value] : given)
    if (const OptionRow *row = find_row(name); row && row->apply) row->apply(value.c_str(), options);
  options.given = given;
  return options;
}

}  // namespace host
