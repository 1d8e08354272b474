// State of cloudlink that its source files share; hidden from the host.
#pragma once

#include "client_gate.h"

namespace cloudlink {

extern links::ClientGate gate;

// The request and data topics (the data topic is data_publish's default).
extern char req_topic[100];
extern char res_topic[100];

}  // namespace cloudlink
