// The callback table, the client handle and the record the host can see.
#include "guard.h"
#include "internal.h"
#include "uartlink.h"

extern "C" {
connect_handler my_connect_callback_local;
message_handler my_message_callback_local;
subscribe_handler my_subscribe_callback_local;
log_handler my_log_callback_local;
publish_handler my_publish_callback_uart;
struct mosquitto *mosq_local;
struct userdata_short ud_uart;
// The gate's state beside the handle it guards: locallink exports it under
// the same name, so in a process that loads both globally the two
// libraries count, start and register through one. Marked here, the one
// export no public header declares: its type is the libraries' own.
LINK_EXPORT links::GateState links_local_gate;

void register_collback_uart(connect_handler on_connect, message_handler on_message,
                            subscribe_handler on_subscribe, log_handler on_log,
                            publish_handler on_publish) {
  links::guarded_void("register_collback_uart", [&] {
    links::register_handlers(links_local_gate, uartlink::slots(),
                             {on_connect, on_message, on_subscribe, on_log, nullptr, on_publish});
  });
}
}

namespace uartlink {
links::ClientGate gate(&mosq_local, &links_local_gate);
// No disconnect slot in this library.
links::HandlerSlots slots() {
  return {&my_connect_callback_local, &my_message_callback_local,
                                &my_subscribe_callback_local, &my_log_callback_local, nullptr,
                                &my_publish_callback_uart};
}
char req_topic[100];
char will_topic[100];
}  // namespace uartlink
