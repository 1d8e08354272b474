// The callback table, the client handle and the record the host can see.
#include "cloudlink.h"
#include "guard.h"
#include "internal.h"

extern "C" {
connect_handler my_connect_callback;
message_handler my_message_callback;
subscribe_handler my_subscribe_callback;
log_handler my_log_callback;
disconnect_handler my_disconnect_callback;
publish_handler my_publish_callback;
struct mosquitto *mosq;
struct userdata ud;

// The braced list is positional: its order must stay that of slots(), or a handler would be paired
// with another event's slot.
void register_collback(connect_handler on_connect, message_handler on_message,
                       subscribe_handler on_subscribe, log_handler on_log,
                       disconnect_handler on_disconnect, publish_handler on_publish) {
  links::guarded_void("register_collback", [&] {
    links::register_handlers(cloudlink::gate_state, cloudlink::slots(),
                             {on_connect, on_message, on_subscribe, on_log, on_disconnect, on_publish});
  });
}
}

namespace cloudlink {
// Defined before gate because objects in one file are constructed in order of definition, and
// gate's constructor receives this one's address.
links::GateState gate_state;
links::ClientGate gate(&mosq, &gate_state);
// Hands out the addresses of the exported globals, not copies of their values.
links::HandlerSlots slots() {
  return {&my_connect_callback, &my_message_callback, &my_subscribe_callback,
                                &my_log_callback,     &my_disconnect_callback, &my_publish_callback};
}
char req_topic[100];
// Holds at most 99 characters and the terminator; data_publish uses it when its topic is null.
char res_topic[100];
}  // namespace cloudlink
