#include "counter/startup.h"

#include "counter/datadir.h"
#include "counter/exclusive.h"

namespace tolvexap {

void ApplyStartupSettings(const TStartupSettings& settings) {
  SetErrorSink(settings.error_sink);
  SetLockYieldRounds(settings.lock_yield_rounds);
  if (settings.data_directory) {
    SetDataDirectory(*settings.data_directory);
  } else {
    LoadDataDirectoryFromEnvironment();
  }
}

const std::string& DataDirectoryInUse() { return DataDirectory(); }

}  // namespace tolvexap
