// The counter file as the tool reaches it: the data directory checked for
// this user first, then every read and write through the servers' own edit
// of the file under their lock. A failure ends the tool with one line. With
// a Redis store, the same edits run on its counters (see store_access.h).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "counter/counterfile.h"

namespace tolvexap {
class TExclusiveLock;
}

namespace tolvexap::ctl {

// The data directory as found, once this user may use it.
struct DataDirInfo {
  std::string path;
  struct stat info {};
  std::string owner;  // the owner's user name, else "uid N"
  std::string group;  // the group's name, else "gid N"
};

// The directory of `context`, or a Failure: missing or no directory (66);
// unreachable, or neither this user's nor used by root (77, naming the owner
// and the runuser line to use).
DataDirInfo UsableDataDirectory(const Context& context);

// "name (uid N)", "name (gid N)".
std::string UserText(uid_t uid);
std::string GroupText(gid_t gid);

// The error log's lines while it lives, instead of standard error: the
// tool says them itself, as notes or as the reason it failed.
class CapturedReports {
 public:
  CapturedReports();
  ~CapturedReports();
  CapturedReports(const CapturedReports&) = delete;
  CapturedReports& operator=(const CapturedReports&) = delete;

  std::vector<std::string> Take();
};

// Says each line on standard error as a note.
void SayNotes(const std::vector<std::string>& lines);

// The Failure for the servers' lock not obtained: within --wait (75), else
// 77 when this user may not use it, or 74. `lines` were reported while
// trying: the last says why, the others are said as notes. `nothing` ends
// the line ("; nothing written").
Failure LockFailure(const Context& context, const TExclusiveLock& lock, std::vector<std::string> lines,
                    const std::string& nothing);

// How an edit is used: to read only, or to write.
enum class EditUse { kRead, kWrite };

// Runs `edit` on the counter file under the servers' lock, held at most as
// long as --wait allows (a Redis store: EditRedisCounters). Returns on kDone and kMissing (only with kLeave);
// every other outcome is a Failure: the lock not obtained in time (75),
// the file unusable by this user (77), a read or write that failed (74).
// Notes met on the way are said on standard error.
CounterEditResult EditCounters(const Context& context, CounterFileMissing missing, EditUse use, CounterEdit edit);

// The status to end with after an edit that was done: 74 when a file root
// made could not be given to the directory's owner (already said).
int StatusAfter(const CounterEditResult& result);

// The counters' image as the hosts read it: all zero when there are none.
CounterImage ReadCounters(const Context& context);

}  // namespace tolvexap::ctl
