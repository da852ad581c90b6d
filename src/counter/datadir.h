// The data directory and the host's error log. Both are set once by the
// host before the first request and only read afterwards.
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

// Failures kept from the client go to the host's error log, one line each.
// A sink gets the bare line (no prefix, no line end) and may be called from
// any thread at once; the default writes "tolvexap: " + line to standard
// error in one write.
using ErrorSink = void (*)(std::string_view line);
void SetErrorSink(ErrorSink sink);  // nullptr: standard error
void ReportError(std::string_view line);

}  // namespace tolvexap
