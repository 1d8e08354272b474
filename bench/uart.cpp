// bench_uart: uartlink's publishFromUart against libmosquitto used directly.
// Its result line on standard output is part of the interface: standard
// output goes to /dev/null (or BENCH_LOG) for both sides alike.
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "linked.h"
#include "mqtt_bench.h"
#include "uartlink.h"

using namespace bench;

namespace {

constexpr const char *kGatewayId = "benchgw";

}  // namespace

int main(int argc, char **argv) {
  Options options = parse_options(argc, argv);
  {
    QuietOutput quiet;
    Broker broker(broker_options(free_loopback_address(1883), 1883));
    const std::string host = broker.address();

    use_library(adapter::uart_linked());

    const RawConfig config = local_raw_config("raw-uart", host, "up/uart/will");

    progress("uart: publish throughput");
    // start_client_uart connects again after every end and never returns:
    // its thread is left running until the process exits.
    raw_side_prints_result_line(options.raw_line);
    publish_benchmarks(
        options, options.raw_line ? "publishFromUart vs raw + result line" : "publishFromUart", [&] { start_client_uart(kGatewayId, host.c_str()); },
        [&] { raw_start(config); }, false);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
