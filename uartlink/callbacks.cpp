// The callback table, the client handle and the record the host can see.
#include "export.h"
#include "internal.h"
#include "uartlink.h"

extern "C" {
LINK_EXPORT connect_handler my_connect_callback_local;
LINK_EXPORT message_handler my_message_callback_local;
LINK_EXPORT subscribe_handler my_subscribe_callback_local;
LINK_EXPORT log_handler my_log_callback_local;
LINK_EXPORT publish_handler my_publish_callback_uart;
LINK_EXPORT struct mosquitto *mosq_local;
// Handlers get this as their user pointer, and publishFromUart passes the address of its topic_qos
// on, so a QoS set in the connect handler governs later publishes.
LINK_EXPORT struct userdata_short ud_uart;

// Stores without checking: a null required handler is accepted here and refused by
// start_client_uart, which returns -1. A running connection keeps its handlers until the next
// cycle reads the slots.
LINK_EXPORT void register_collback_uart(connect_handler on_connect, message_handler on_message,
                                        subscribe_handler on_subscribe, log_handler on_log,
                                        publish_handler on_publish) {
  my_connect_callback_local = on_connect;
  my_message_callback_local = on_message;
  my_subscribe_callback_local = on_subscribe;
  my_log_callback_local = on_log;
  my_publish_callback_uart = on_publish;
}
}

namespace uartlink {
// Holds the address of the exported handle, not a copy, so the operations and a host reading
// mosq_local look at the same pointer.
links::ClientGate gate(&mosq_local);
// Both buffers are shared by successive cycles; the StartToken taken in run() keeps a second start
// from using them meanwhile.
char req_topic[100];
char res_topic[100];
}  // namespace uartlink
