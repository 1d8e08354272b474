// The callback table, the client handle and the record the host can see.
#include "guard.h"
#include "internal.h"
#include "locallink.h"

extern "C" {
connect_handler my_connect_callback_local;
message_handler my_message_callback_local;
subscribe_handler my_subscribe_callback_local;
log_handler my_log_callback_local;
disconnect_handler my_disconnect_callback_local;
publish_handler my_publish_callback_local;
struct mosquitto *mosq_local;
struct userdata ud_local;
// The gate's state beside the handle it guards: uartlink exports it under
// the same name, so in a process that loads both globally the two
// libraries count, start and register through one. Marked here, the one
// export no public header declares: its type is the libraries' own.
LINK_EXPORT links::GateState links_local_gate;

void register_collback_local(connect_handler on_connect, message_handler on_message,
                             subscribe_handler on_subscribe, log_handler on_log,
                             disconnect_handler on_disconnect, publish_handler on_publish) {
  links::guarded_void("register_collback_local", [&] {
    links::register_handlers(links_local_gate, locallink::slots(),
                             {on_connect, on_message, on_subscribe, on_log, on_disconnect, on_publish});
  });
}
}

namespace locallink {
links::ClientGate gate(&mosq_local, &links_local_gate);
links::HandlerSlots slots() {
  return {&my_connect_callback_local, &my_message_callback_local,
                                &my_subscribe_callback_local, &my_log_callback_local,
                                &my_disconnect_callback_local, &my_publish_callback_local};
}
char req_topic[100];
char will_topic[100];
}  // namespace locallink
