#include "ctl/counter_access.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/hostlog.h"
#include "counter/filestoreadmin.h"

namespace tolvexap::ctl {
namespace {

std::mutex& CaptureMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& CapturedLines() {
  static std::vector<std::string> lines;
  return lines;
}

void Capture(std::string_view line) {
  std::lock_guard<std::mutex> guard(CaptureMutex());
  CapturedLines().emplace_back(line);
}

}  // namespace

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
  return kExitIoError;
}

TStoreAdminOptions Context::StoreOptions() const {
  TStoreAdminOptions options;
  options.wait = std::chrono::milliseconds(wait_ms);
  options.wait_said = WaitText(wait_ms) + " s (--wait)";
  options.note = [](const std::string& line) { SayNotes({line}); };
  return options;
}

CapturedReports::CapturedReports() {
  Take();
  SetErrorSink(&Capture);
}

CapturedReports::~CapturedReports() {
  SetErrorSink(nullptr);
  SayNotes(Take());
}

std::vector<std::string> CapturedReports::Take() {
  std::lock_guard<std::mutex> guard(CaptureMutex());
  return std::exchange(CapturedLines(), {});
}

void SayNotes(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::fprintf(stderr, "tolvexapctl: %s\n", line.c_str());
}

void UsableDataDirectory(const Context& context) { tolvexap::UsableDataDirectory(context.data_dir); }

int StatusAfter(bool owner_fault) { return owner_fault ? kExitIoError : kExitOk; }

CounterImage ReadCounters(const Context& context) { return context.store->ReadCounters().value_or(CounterImage{}); }

}  // namespace tolvexap::ctl
