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

// The fixed names of the files inside the data directory; nothing of a
// request ever reaches a path.
inline constexpr const char* kCounterFileName = "cntfile";
inline constexpr const char* kBeaconFileName = "dummy.png";
// a_YYYYMM.log: a month's access log (counter/logformat.h).
inline constexpr std::string_view kAccessLogPrefix = "a_";
inline constexpr std::string_view kAccessLogSuffix = ".log";
// The servers' lock (counter/exclusive.h), which also holds the metrics.
inline constexpr const char* kExclusiveLockName = "TExclusiveLockMutex";
// Hits the shared store did not take (store/spool.h); the spool written
// anew beside it before it replaces it; the lock of whoever replays it.
inline constexpr const char* kSpoolFileName = "spool";
inline constexpr const char* kSpoolRewriteFileName = "spool.new";
inline constexpr const char* kSpoolReplayLockName = "spool.replay";
// Entries the store refused again and again, set aside in the spool's
// format; and how far a replay of either file has got ("spool.cursor").
inline constexpr const char* kDeadSpoolFileName = "spool.dead";
inline constexpr std::string_view kSpoolCursorSuffix = ".cursor";

std::string AccessLogName(std::string_view yyyymm);  // a_YYYYMM.log

// `name` inside `directory`, with one "/" between them unless the directory
// ends in one already (an empty one gives "/name").
std::string JoinPath(const std::string& directory, std::string_view name);

std::string CounterFilePath();                      // cntfile
// The same path, kept since the directory was last set: no allocation.
// REQUIRES: the directory is not being set meanwhile.
const std::string& CounterFilePathRef();
std::string AccessLogPath(std::string_view yyyymm);  // a_YYYYMM.log
std::string BeaconPath();                           // dummy.png

}  // namespace tolvexap
