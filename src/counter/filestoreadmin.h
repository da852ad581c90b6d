// The file store as the operator's tool reaches it: the counter file read
// and written only through the servers' own edit under their lock, each
// month's log a_YYYYMM.log appended as they append a record, and the data
// directory checked for this user first.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classlib/hostlog.h"
#include "counter/storeadmin.h"

namespace tolvexap {

class TExclusiveLock;

// A data directory as found, once this user may use it.
struct TDataDirInfo {
  std::string path;
  struct stat info {};
  std::string owner;  // the owner's user name, else "uid N"
  std::string group;  // the group's name, else "gid N"
};

// The directory, or EStoreAdmin: missing or no directory (kMissing);
// unreachable (kNoAccess), or neither this user's nor used by root
// (kNoAccess, naming the owner and the runuser line to use); kIo.
TDataDirInfo UsableDataDirectory(const std::string& path);

// While it lives, the error log's lines are kept instead of written: the
// last of them says why a call failed; the others, and any still kept at
// its end, are `note`d.
class TCapturedReports : public TReportCapture {
 public:
  explicit TCapturedReports(std::function<void(const std::string& line)> note) : note_(std::move(note)) {}
  ~TCapturedReports();
  TCapturedReports(const TCapturedReports&) = delete;
  TCapturedReports& operator=(const TCapturedReports&) = delete;

 private:
  std::function<void(const std::string& line)> note_;
};

// "name (uid N)", "name (gid N)".
std::string UserText(uid_t uid);
std::string GroupText(gid_t gid);

// The servers' lock not obtained: within the wait (kBusy), else kNoAccess
// when this user may not use it, or kIo. `lines` were reported while
// trying: the last says why, the others are noted. `nothing` ends the line
// ("; nothing written").
EStoreAdmin LockNotObtained(const TExclusiveLock& lock, std::vector<std::string> lines,
                            const TStoreAdminOptions& options, const std::string& nothing);

// The file store of `directory`: the process's data directory is set to
// it for each call, and set back after.
std::unique_ptr<TStoreAdmin> MakeFileStoreAdmin(std::string directory, TStoreAdminOptions options);

}  // namespace tolvexap
