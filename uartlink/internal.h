// State of uartlink that its source files share; hidden from the host.
#pragma once

#include "client_gate.h"
#include "registration.h"

namespace uartlink {

extern links::ClientGate gate;
// The exported slots, reached (as every exported object) through the
// dynamic symbol table.
links::HandlerSlots slots();

// The request topic offered to the handlers, and the will topic.
extern char req_topic[100];
extern char will_topic[100];

}  // namespace uartlink
