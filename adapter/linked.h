// The link tables made from the symbols a program links: each function
// lives in an archive member of its own, so a program that links one
// library pulls in only that library's table.
#pragma once

#include "link_adapter.h"

namespace adapter {

Link cloud_linked();
Link local_linked();
Link uart_linked();

}  // namespace adapter
