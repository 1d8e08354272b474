// State of cloudlink that its source files share; hidden from the host.
#pragma once

#include "client_gate.h"
#include "registration.h"

namespace cloudlink {

extern links::ClientGate gate;
extern links::GateState gate_state;
// The exported slots, reached (as every exported object) through the
// dynamic symbol table.
links::HandlerSlots slots();

// The request and data topics (the data topic is data_publish's default).
extern char req_topic[100];
extern char res_topic[100];

}  // namespace cloudlink
