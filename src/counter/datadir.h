// The data directory, set once by the host before the first request and
// only read afterwards.
#pragma once

#include <string>
#include <string_view>

namespace tolvexap {

// The compiled-in default, replaced by TOLVEXAP_DATA_DIR from the
// environment, replaced by SetDataDirectory.
const std::string& DataDirectory();
// REQUIRES: no request is in progress.
void SetDataDirectory(std::string directory);
// Re-reads the environment (TOLVEXAP_DATA_DIR) over the compiled default.
void LoadDataDirectoryFromEnvironment();

// Fixed file names inside the data directory; nothing of a request ever
// reaches a path.
std::string CounterFilePath();                      // cntfile
// The same path, kept since the directory was last set: no allocation.
// REQUIRES: the directory is not being set meanwhile.
const std::string& CounterFilePathRef();
std::string AccessLogPath(std::string_view yyyymm);  // a_YYYYMM.log
std::string BeaconPath();                           // dummy.png

}  // namespace tolvexap
