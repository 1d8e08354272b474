#include "linked.h"
#include "locallink.h"

namespace adapter {

Link local_linked() {
  Link link;
  link.kind = Kind::local;
  link.register6 = register_collback_local;
  link.start_local = start_client_local;
  link.publish = data_publish_local;
  link.subscribe = subscribe_local;
  link.unsubscribe = unsubscribe_local;
  link.disconnect = disconnect_local;
  link.record = &ud_local;
  link.handle = &mosq_local;
  return link;
}

}  // namespace adapter
