// The host's handlers as one registration.
//
// The slots are the library's exported plain pointers; the host may
// register again at any time, also while a start runs. Every write and read
// of a slot is atomic, and a short lock in the gate's state (shared by the
// two local libraries, like their slots) makes the slots of one
// registration be written and read together: a start installs the handlers
// of one registration, never a mix of two.
#pragma once

#include "client_gate.h"
#include "records.h"

namespace links {

struct Handlers {
  connect_handler connect;
  message_handler message;
  subscribe_handler subscribe;
  log_handler log;
  disconnect_handler disconnect;
  publish_handler publish;
};

// The library's exported slots. A null `disconnect` means the library has
// no such slot.
struct HandlerSlots {
  connect_handler *connect;
  message_handler *message;
  subscribe_handler *subscribe;
  log_handler *log;
  disconnect_handler *disconnect;
  publish_handler *publish;
};

void register_handlers(GateState &state, const HandlerSlots &slots, const Handlers &handlers);
Handlers read_registration(GateState &state, const HandlerSlots &slots);

}  // namespace links
