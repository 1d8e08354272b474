// bench_local: locallink against libmosquitto used directly: publish
// throughput, connect latency and memory, side by side in this one run.
#include <mosquitto.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "linked.h"
#include "locallink.h"
#include "mqtt_bench.h"
#include "settings_env.h"

using namespace bench;

namespace {

constexpr const char *kGatewayId = "benchgw";

}  // namespace

int main(int argc, char **argv) {
  Options options = parse_options(argc, argv);
  QuietOutput quiet;
  // The link always connects to port 1883: its broker gets an address of
  // its own.
  Broker broker(broker_options(free_loopback_address(1883), 1883));
  const std::string host = broker.address();

  use_library(adapter::local_linked());

  auto lib_start = [&] {
    std::string digest;
    start_client_local(0, kGatewayId, host.c_str(), 0, 0, digest);
  };
  const RawConfig config = local_raw_config("raw-local", host, "gw/will");
  auto raw = [&] { raw_start(config); };

  // Each library round also waits out the one-second pause after the run;
  // the latency ends at the connect handler, before it. The raw side
  // pauses as long, so that every connect follows the same idle second.
  // A connect after an idle second varies by tens of microseconds from
  // round to round: 41 rounds keep the median steady.
  link_benchmarks(options,
                  {"local", "locallink", "start_client_local to connect handler", "data_publish_local",
                   options.smoke ? 1 : 41, options.smoke ? 0s : 1s, options.smoke ? 1 : 3, options.smoke ? 3 : 30,
                   options.smoke ? 1 : 5},
                  lib_start, raw);
  if (options.runs("connect")) {
    // What the start must do beside its libmosquitto calls (its lines, its
    // id from the process id and host name, the signals it ignores), on the
    // raw side too: the rest is the library's own.
    progress("local: connect latency against raw + the same lines, id and signals");
    const RawConfig printing = local_raw_config("raw-local", host, "gw/will", true);
    latency_benchmark(options, "start_client_local to connect handler vs raw + the same lines, id and signals", lib_start,
                      [&] { raw_start(printing); }, options.smoke ? 1 : 41, options.smoke ? 0s : 1s);
  }
  if (options.runs("connect") || options.runs("latency")) {
    progress("local: broker on its defaults");
    BrokerOptions defaults_setup = broker_options(free_loopback_address(1883), 1883);
    defaults_setup.tcp_nodelay = false;
    Broker defaults(defaults_setup);
    const std::string defaults_host = defaults.address();
    auto lib_defaults = [&] {
      std::string digest;
      start_client_local(0, kGatewayId, defaults_host.c_str(), 0, 0, digest);
    };
    Receiver receiver(defaults_host, 1883);
    default_broker_benchmarks(options, "start_client_local to connect handler", "local", links::kLocalNodelay.name,
                              lib_defaults, local_raw_config("raw-local", defaults_host, "gw/will"), receiver,
                              options.smoke ? 1 : 15, options.smoke ? 0s : 1s);
  }
  if (options.runs("noise")) {
    // The method against itself: two raw clients, so every ratio here is
    // noise, and shows how far the others may stray from 1 for no reason.
    progress("local: noise floor (raw against raw)");
    use_raw_library_side();
    const RawConfig twin = local_raw_config("raw-twin", host, "gw/will");
    publish_benchmarks(
        options, "noise floor: raw vs raw", [&] { raw_start(twin, 0); }, raw, true, true);
  }
  return 0;
}
