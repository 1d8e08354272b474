// start_client_local: one connection to the local broker, from the
// handler test to the pause after the teardown.
#include <unistd.h>

#include "guard.h"
#include "internal.h"
#include "local_cycle.h"
#include "locallink.h"

namespace {

int run(const char *gwid, const char *host, std::string &digest) {
  const links::LocalLink link{"start_client_local", locallink::gate, locallink::slots(), locallink::req_topic,
                              locallink::will_topic, "gw/will"};
  if (!links::local_start_allowed(link)) return -1;
  links::StartToken token(link.gate, link.function);
  if (!token) return -1;

  int rc = links::run_local_cycle(link, ud_local, gwid, host, &digest);
  if (rc != 0) return rc;
  // The host gets the pause's result: 0 unless a signal cut it short.
  return static_cast<int>(sleep(1));
}

}  // namespace

extern "C" int start_client_local(intptr_t, const char *gwid, const char *host, intptr_t, intptr_t,
                                  std::string &digest) {
  return links::guarded("start_client_local", -1, [&] { return run(gwid, host, digest); });
}
