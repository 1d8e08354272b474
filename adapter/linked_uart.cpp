#include "linked.h"
#include "uartlink.h"

namespace adapter {

Link uart_linked() {
  Link link;
  link.kind = Kind::uart;
  link.register5 = register_collback_uart;
  link.start_uart = start_client_uart;
  link.publish = publishFromUart;
  link.subscribe = subscribe_uart;
  link.unsubscribe = unsubscribe_uart;
  link.disconnect = disconnect_uart;
  link.record = &ud_uart;
  link.handle = &mosq_local;
  return link;
}

}  // namespace adapter
