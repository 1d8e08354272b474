// start_client_uart: connection cycles to the local broker, one after
// another, until a set-up step fails.
#include <unistd.h>

#include "guard.h"
#include "internal.h"
#include "local_cycle.h"
#include "uartlink.h"

namespace {

constexpr unsigned kCycleWait = 5;  // seconds between a teardown and the next connect

int run(const char *gwid, const char *host) {
  // The slots are read again by every cycle, so a new registration takes
  // effect at the next connect.
  const links::LocalLink link{"start_client_uart", uartlink::gate, uartlink::slots(), uartlink::req_topic,
                              uartlink::will_topic, "up/uart/will"};
  if (!links::local_start_allowed(link)) return -1;
  // Cycles share the handle, the record and the topic buffers (and with
  // locallink loaded first, its handle).
  links::StartToken token(link.gate, link.function);
  if (!token) return -1;

  for (;;) {
    // The caller may change both texts between cycles: each cycle reads and
    // checks them again.
    int rc = links::run_local_cycle(link, ud_uart, gwid, host, nullptr);
    if (rc != 0) return rc;
    sleep(kCycleWait);
  }
}

}  // namespace

extern "C" int start_client_uart(const char *gwid, const char *host) {
  return links::guarded("start_client_uart", -1, [&] { return run(gwid, host); });
}
