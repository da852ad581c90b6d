// The counters as the tool reaches them: through the store's admin
// (counter/storeadmin.h), whose failures end the tool with one line; and
// the error log's lines said as the tool's own notes.
#pragma once

#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "counter/counterfile.h"

namespace tolvexap::ctl {

// Says each line on standard error as a note.
void SayNotes(const std::vector<std::string>& lines);
void SayNote(const std::string& line);

// The data directory in force, checked for this user (for the spool, which
// lives there whatever the store).
void UsableDataDirectory(const Context& context);

// The status to end with after an edit that was done: 74 when a file root
// made could not be given to the directory's owner (already said).
int StatusAfter(bool owner_fault);

// The counters' image as the hosts read it: all zero when there are none.
CounterImage ReadCounters(const Context& context);

}  // namespace tolvexap::ctl
