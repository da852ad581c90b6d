// check and repair: the counter file's size and slots, the lock's state and
// the data directory's ownership and modes, and the rewriting of odd slots
// in standard form.
#pragma once

#include "ctl/ctl.h"

namespace tolvexap::ctl {

// Prints what it finds; kExitOk only when everything is standard, else
// kExitFindings (or the Failure of a lock not obtained in time, ...).
int RunCheck(const Context& context);

// Shows what it will change, asks on a terminal unless `yes`, then rewrites
// the odd and unreadable slots in standard form with the value the hosts
// read, and brings the file to 4096 bytes; every other byte stays.
int RunRepair(const Context& context, bool yes);

}  // namespace tolvexap::ctl
