// start_client_uart: connection cycles to the local broker, one after
// another, until a set-up step fails.
#include <unistd.h>

#include <atomic>

#include "export.h"
#include "guard.h"
#include "internal.h"
#include "local_cycle.h"
#include "session.h"
#include "uartlink.h"

namespace {

constexpr unsigned kCycleWait = 5;  // seconds between a teardown and the next connect
std::atomic<bool> running{false};

int run(const char *gwid, const char *host) {
  // No disconnect slot in this library; the slots are read again by every
  // cycle, so a new registration takes effect at the next connect.
  const links::LocalLink link{"start_client_uart",
                              uartlink::gate,
                              {&my_connect_callback_local, &my_message_callback_local,
                               &my_subscribe_callback_local, &my_log_callback_local, nullptr,
                               &my_publish_callback_uart},
                              uartlink::req_topic,
                              uartlink::res_topic,
                              "up/uart/will"};
  if (!links::local_start_allowed(link.slots)) return -1;
  // Cycles share the handle, the record and the topic buffers.
  links::StartToken token(running, link.function);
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

extern "C" LINK_EXPORT int start_client_uart(const char *gwid, const char *host) {
  return links::guarded("start_client_uart", -1, [&] { return run(gwid, host); });
}
