#include "options.h"

#include <getopt.h>

#include <cmath>
#include <cstdlib>

#include "records.h"

namespace host {

void usage(FILE *to) {
  std::fprintf(to,
               "Usage: gateway-host [OPTIONS]\n"
               "Reference host of libcloudlink, liblocallink and libuartlink.\n"
               "\n"
               "  --local HOST        run the local link to the broker on port 1883 of HOST\n"
               "  --uart HOST         run as the serial-side process: the UART link to HOST\n"
               "                      (not together with --local: the two share their objects)\n"
               "  --cloud URL         fetch the server info from URL, then run the cloud link\n"
               "  --gwid ID           gateway id, at most 23 characters (default GW0001)\n"
               "  --cloud-params JSON body of the server-info request (default {\"gwID\":\"<gwid>\"})\n"
               "  --to-local TOPIC    local topic that cloud requests go to (default gw/cloud/req)\n"
               "  --lib-dir DIR       folder of the libraries (default: the installed one)\n"
               "  --retry SECONDS     base of the pause before a link starts again: a random\n"
               "                      pause up to base * 2^failures, at most --retry-cap;\n"
               "                      0: never start again (default 5)\n"
               "  --retry-cap SECONDS the longest such pause (default 300)\n"
               "  --failover SECONDS  end a cloud run that is not back this long after a loss,\n"
               "                      so that the server info is fetched again; 0: never\n"
               "                      (default 5)\n"
               "  --local-failover SECONDS\n"
               "                      the same for the local link (default 15)\n"
               "  --reconnect-jitter MS\n"
               "                      after a cloud loss, wait up to this long before\n"
               "                      libmosquitto reconnects, so a fleet does not reconnect\n"
               "                      in step; 0: no wait (default 1000)\n"
               "  --queue-size N      messages for the cloud kept while it is unreachable;\n"
               "                      when full the oldest is dropped (default 1000)\n"
               "  --queue-dir DIR     keep those messages on disk in DIR too, so that a\n"
               "                      restart of the host loses none (one DIR per host)\n"
               "  --verbose           print libmosquitto's log lines\n"
               "  --help              print this and exit\n"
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
               "itself without ever connecting, or a library or the --queue-dir folder\n"
               "could not be used; 2 for a usage error. A line names each link that never\n"
               "connected, also after a requested stop.\n");
}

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

}  // namespace

bool parse(int argc, char **argv, Options &options, int &exit_code) {
  enum {
    kLocal = 1, kUart, kCloud, kGwid, kParams, kToLocal, kLibDir, kRetry, kRetryCap, kFailover,
    kLocalFailover, kJitter, kQueueSize, kQueueDir, kVerbose, kHelp
  };
  static const option longopts[] = {
      {"local", required_argument, nullptr, kLocal},
      {"uart", required_argument, nullptr, kUart},
      {"cloud", required_argument, nullptr, kCloud},
      {"gwid", required_argument, nullptr, kGwid},
      {"cloud-params", required_argument, nullptr, kParams},
      {"to-local", required_argument, nullptr, kToLocal},
      {"lib-dir", required_argument, nullptr, kLibDir},
      {"retry", required_argument, nullptr, kRetry},
      {"retry-cap", required_argument, nullptr, kRetryCap},
      {"failover", required_argument, nullptr, kFailover},
      {"local-failover", required_argument, nullptr, kLocalFailover},
      {"reconnect-jitter", required_argument, nullptr, kJitter},
      {"queue-size", required_argument, nullptr, kQueueSize},
      {"queue-dir", required_argument, nullptr, kQueueDir},
      {"verbose", no_argument, nullptr, kVerbose},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0}};
  const char *problem = nullptr;
  int c;
  while (!problem && (c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    long long count = 0;
    switch (c) {
      case kLocal: options.local_host = optarg; break;
      case kUart: options.uart_host = optarg; break;
      case kCloud: options.cloud_url = optarg; break;
      case kGwid: options.gwid = optarg; break;
      case kParams: options.cloud_params = optarg; break;
      case kToLocal: options.to_local = optarg; break;
      case kLibDir: options.lib_dir = optarg; break;
      case kRetry:
        if (!seconds_value(optarg, 3600, options.retry)) problem = "--retry takes 0 to 3600 seconds";
        break;
      case kRetryCap:
        if (!seconds_value(optarg, 86400, options.retry_cap) || options.retry_cap.count() == 0)
          problem = "--retry-cap takes more than 0 and up to 86400 seconds";
        break;
      case kFailover:
        if (!seconds_value(optarg, 3600, options.failover)) problem = "--failover takes 0 to 3600 seconds";
        break;
      case kLocalFailover:
        if (!seconds_value(optarg, 3600, options.local_failover))
          problem = "--local-failover takes 0 to 3600 seconds";
        break;
      case kJitter:
        if (!count_value(optarg, 0, 60000, count)) problem = "--reconnect-jitter takes 0 to 60000 milliseconds";
        options.reconnect_jitter = std::chrono::milliseconds(count);
        break;
      case kQueueSize:
        if (!count_value(optarg, 1, 10000000, count)) problem = "--queue-size takes 1 to 10000000 messages";
        options.queue_size = static_cast<std::size_t>(count);
        break;
      case kQueueDir: options.queue_dir = optarg; break;
      case kVerbose: options.verbose = true; break;
      case kHelp: usage(stdout); exit_code = 0; return false;
      default: usage(stderr); exit_code = 2; return false;
    }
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
