/*
 * Adapts the store's admin to the command-line tool: the context supplies its wait and its note
 * sink, a fault's kind picks the exit status, and an absent image becomes zeros.
 */
#include "ctl/counter_access.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "counter/filestoreadmin.h"

namespace tolvexap::ctl {

// %g drops trailing zeros and keeps six significant digits: 1500 gives "1.5", 2000 gives "2".
std::string WaitText(std::uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", ms / 1000.0);
  return text;
}

int StatusOf(EStoreAdmin::Fault fault) {
  switch (fault) {
    case EStoreAdmin::Fault::kUsage:
      return kExitUsage;
    case EStoreAdmin::Fault::kMissing:
      return kExitNoInput;
    case EStoreAdmin::Fault::kNoAccess:
      return kExitNoPerm;
    case EStoreAdmin::Fault::kIo:
      return kExitIoError;
    case EStoreAdmin::Fault::kUnavailable:
      return kExitUnavailable;
    case EStoreAdmin::Fault::kBusy:
      return kExitTempFail;
  }
  // Reached only by a value that is none of the enumerators; it ends as an I/O error.
  return kExitIoError;
}

TStoreAdminOptions Context::StoreOptions() const {
  TStoreAdminOptions options;
  options.wait = std::chrono::milliseconds(wait_ms);
  options.wait_said = WaitText(wait_ms) + " s (--wait)";
  options.note = &SayNote;
  return options;
}

void SayNote(const std::string& line) { std::fprintf(stderr, "tolvexapctl: %s\n", line.c_str()); }

void SayNotes(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) SayNote(line);
}

// The qualified name is needed: unqualified, the call would find this function instead.
void UsableDataDirectory(const Context& context) { tolvexap::UsableDataDirectory(context.data_dir); }

int StatusAfter(bool owner_fault) { return owner_fault ? kExitIoError : kExitOk; }

CounterImage ReadCounters(const Context& context) { return context.store->ReadCounters().value_or(CounterImage{}); }

}  // namespace tolvexap::ctl
