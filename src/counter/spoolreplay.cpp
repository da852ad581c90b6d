#include "counter/spoolreplay.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/datafile.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "counter/redisstore.h"
#include "counter/spool.h"

namespace tolvexap {
namespace {

// The replay lock: flock on a file of the data directory, released when
// the descriptor closes, also when its process dies.
class TReplayLock {
 public:
  explicit TReplayLock(bool wait) {
    DataFile file;
    DataFileFault owner_fault;
    const std::string path = DataDirectory() + "/" + kSpoolReplayLockName;
    if (const DataFileFault fault = OpenDataFile(path, 0, true, file, owner_fault)) {
      ReportError(WithErrno("spool replay lock " + path + ": " + fault.what, fault.error));
      return;
    }
    int rc;
    do {
      rc = ::flock(file.fd.Get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      fd_.Reset(file.fd.Release());
    }
  }
  bool Held() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

}  // namespace

TReplayOutcome ReplaySpool(TRedisStore& store, std::uint64_t max_entries, bool wait_for_lock) {
  TReplayOutcome outcome;
  if (::access(SpoolPath().c_str(), F_OK) != 0) return outcome;
  const TReplayLock replay_lock(wait_for_lock);
  if (!replay_lock.Held()) return outcome;
  const std::optional<TSpoolContents> spool = ReadSpool(SpoolPath());
  if (!spool || spool->size == 0) return outcome;
  outcome.ran = true;
  outcome.torn = spool->torn;
  // What lies past the last whole entry is looked at again under the lock.
  for (const TSpoolContents::Problem& problem : spool->problems) {
    if (problem.offset < spool->whole_end) ReportError("spool " + SpoolPath() + ": " + problem.what);
  }

  // One by one, in order: a failure stops the replay before any later
  // entry of the same producer could pass the one that failed.
  std::size_t done = 0;
  for (const TSpoolEntry& entry : spool->entries) {
    if (max_entries != 0 && done == max_entries) break;
    try {
      if (store.ReplayEntry(entry)) {
        ++outcome.replayed;
      } else {
        ++outcome.already;
      }
    } catch (const EStoreFailure& failure) {
      outcome.problem = failure.what();
      break;
    }
    ++done;
  }
  outcome.left = spool->entries.size() - done;
  CountReplayed(Metrics(), outcome.replayed);
  // The spool is used up to the first entry not sent, or to its end.
  const std::uint64_t used = done == spool->entries.size() ? spool->whole_end : spool->offsets[done];
  if (done > 0 || spool->entries.empty()) {
    TExclusiveLock lock;
    if (!DropReplayedSpool(lock, spool->spool_id, used) && outcome.problem.empty()) {
      outcome.problem = "the replayed entries could not be taken out of the spool; they are sent again next time";
    }
  }
  return outcome;
}

}  // namespace tolvexap
