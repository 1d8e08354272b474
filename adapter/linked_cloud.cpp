#include "cloudlink.h"
#include "linked.h"

namespace adapter {

Link cloud_linked() {
  Link link;
  link.kind = Kind::cloud;
  link.register6 = register_collback;
  link.start_cloud = start_client;
  link.publish = data_publish;
  link.subscribe = ::subscribe;
  link.unsubscribe = ::unsubscribe;
  link.setwill = setwill;
  link.clearwill = clearwill;
  link.disconnect = disconnect_server;
  link.getserver_info = ::getserver_info;
  link.record = &ud;
  link.handle = &mosq;
  return link;
}

}  // namespace adapter
