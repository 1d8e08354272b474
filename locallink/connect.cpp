// start_client_local: one connection to the local broker, from the
// handler test to the pause after the teardown.
#include <unistd.h>

#include <atomic>

#include "export.h"
#include "guard.h"
#include "internal.h"
#include "local_cycle.h"
#include "locallink.h"
#include "session.h"

namespace {

std::atomic<bool> running{false};

int run(const char *gwid, const char *host, std::string &digest) {
  const links::LocalLink link{"start_client_local",
                              locallink::gate,
                              {&my_connect_callback_local, &my_message_callback_local,
                               &my_subscribe_callback_local, &my_log_callback_local,
                               &my_disconnect_callback_local, &my_publish_callback_local},
                              locallink::req_topic,
                              locallink::res_topic,
                              "gw/will"};
  if (!links::local_start_allowed(link.slots)) return -1;
  links::StartToken token(running, link.function);
  if (!token) return -1;

  int rc = links::run_local_cycle(link, ud_local, gwid, host, &digest);
  if (rc != 0) return rc;
  // The host gets the pause's result: 0 unless a signal cut it short.
  return static_cast<int>(sleep(1));
}

}  // namespace

extern "C" LINK_EXPORT int start_client_local(intptr_t, const char *gwid, const char *host, intptr_t, intptr_t,
                                              std::string &digest) {
  return links::guarded("start_client_local", -1, [&] { return run(gwid, host, digest); });
}
