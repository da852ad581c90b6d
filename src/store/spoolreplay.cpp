#include "store/spoolreplay.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "classlib/descriptor.h"
#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/datafile.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "store/spool.h"
#include "store/storefailure.h"

namespace tolvexap {

TSpoolReplayLock::TSpoolReplayLock(std::chrono::milliseconds wait) {
  DataFile file;
  DataFileFault owner_fault;
  const std::string path = DataDirectory() + "/" + kSpoolReplayLockName;
  if (const DataFileFault fault = OpenDataFile(path, 0, true, file, owner_fault)) {
    ReportError(WithErrno("spool replay lock " + path + ": " + fault.what, fault.error));
    return;
  }
  const bool forever = wait.count() < 0;
  const auto take = [&file](int how) {
    return RetryingInterrupts([&] { return ::flock(file.fd.Get(), how); }) == 0 ? 0 : errno;
  };
  int error = take(LOCK_EX | (forever ? 0 : LOCK_NB));
  // flock has no time limit of its own: a bounded wait tries again now and then.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  Clock::duration pause = std::chrono::milliseconds(5);
  while (error == EWOULDBLOCK && !forever && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min(pause, deadline - Clock::now()));
    pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(100));
    error = take(LOCK_EX | LOCK_NB);
  }
  if (error == 0) {
    fd_.Reset(file.fd.Release());
  } else if (error == EWOULDBLOCK) {
    busy_ = true;
  } else {
    ReportError(WithErrno("spool replay lock " + path + ": not taken", error));
  }
}

TReplayOutcome ReplaySpool(TReplayTarget& store, std::uint64_t max_entries, bool wait_for_lock) {
  return ReplaySpool(store, max_entries, std::chrono::milliseconds(wait_for_lock ? -1 : 0));
}

TReplayOutcome ReplaySpool(TReplayTarget& store, std::uint64_t max_entries, std::chrono::milliseconds lock_wait,
                           const std::function<bool()>& stop) {
  TReplayOutcome outcome;
  if (::access(SpoolPath().c_str(), F_OK) != 0) return outcome;
  const TSpoolReplayLock replay_lock(lock_wait);
  outcome.busy = replay_lock.Busy();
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
    if (stop && stop()) break;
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
