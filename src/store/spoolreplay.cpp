#include "store/spoolreplay.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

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

namespace {

constexpr std::size_t kBatchEntries = 500;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
constexpr int kRefusalTries = 3;
// Appends that keep coming while the replay ends are replayed before the
// rest is carried into a fresh spool under the lock, a few rounds at most.
constexpr int kCatchUpRounds = 8;
constexpr std::uint64_t kCarryUnderLock = std::uint64_t{1} << 20;
// Set aside under a producer of its own: later entries of its producer may
// have gone through past its sequence, which would have the store take it
// for one counted before.
constexpr std::string_view kDeadProducerSuffix = "!dead";

std::size_t EntryBytes(const TSpoolEntry& entry) {
  return entry.producer.size() + entry.month.size() + entry.head.size() + entry.tail.size() + 64;
}

}  // namespace

TReplayBatch TReplayTarget::ReplayBatch(std::span<const TSpoolEntry> entries) {
  TReplayBatch batch;
  for (const TSpoolEntry& entry : entries) {
    try {
      if (ReplayEntry(entry)) ++batch.counted;
    } catch (const EReplayRefused& refused) {
      batch.refused = refused.what();
      if (batch.refused.empty()) batch.refused = "refused";
      return batch;
    } catch (const EStoreFailure& failure) {
      batch.failed = failure.what();
      if (batch.failed.empty()) batch.failed = "failed";
      return batch;
    }
    ++batch.taken;
  }
  return batch;
}

TReplayOutcome ReplaySpool(TReplayTarget& store, std::uint64_t max_entries, bool wait_for_lock) {
  return ReplaySpool(store, max_entries, std::chrono::milliseconds(wait_for_lock ? -1 : 0));
}

TReplayOutcome ReplaySpool(TReplayTarget& store, std::uint64_t max_entries, std::chrono::milliseconds lock_wait) {
  TReplayOptions options;
  options.max_entries = max_entries;
  options.lock_wait = lock_wait;
  return ReplaySpool(store, options);
}

TReplayOutcome ReplaySpool(TReplayTarget& store, const TReplayOptions& options) {
  const std::string path = options.dead ? DeadSpoolPath() : SpoolPath();
  const std::string subject = "spool " + path;
  TReplayOutcome outcome;
  if (::access(path.c_str(), F_OK) != 0) return outcome;
  const TSpoolReplayLock replay_lock(options.lock_wait);
  outcome.busy = replay_lock.Busy();
  if (!replay_lock.Held()) return outcome;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) ReportError(WithErrno(subject + ": cannot be opened", errno));
    return outcome;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return outcome;
  std::string id = TSpoolReader(fd.Get(), 0).SpoolId();
  if (id.empty()) {
    // Mended under the lock, every entry kept: each names its own producer.
    TExclusiveLock lock;
    if (RepairSpoolHeader(lock, path)) id = TSpoolReader(fd.Get(), 0).SpoolId();
    // Too short to hold any entry, it was emptied: nothing to replay.
    if (id.empty() && ::fstat(fd.Get(), &info) == 0 && info.st_size == 0) return outcome;
    if (id.empty()) {
      outcome.ran = true;
      outcome.problem = "the spool header is damaged and could not be mended";
      return outcome;
    }
  }
  outcome.ran = true;
  const std::uint64_t max = options.max_entries;
  TSpoolReader reader(fd.Get(), ReadSpoolCursor(path, id), true);
  std::uint64_t used = reader.WholeEnd();
  std::uint64_t saved = used;
  std::size_t problems_told = 0;
  std::uint64_t done = 0;
  std::vector<TSpoolEntry> batch;
  std::vector<std::uint64_t> ends;
  std::size_t at = 0;  // the first entry of the batch not taken
  int catch_up = 0;
  const auto tell_problems = [&] {
    for (; problems_told < reader.Problems().size(); ++problems_told) {
      ReportError(subject + ": " + reader.Problems()[problems_told].what);
    }
  };
  // The refused entry at batch[at], tried again and then set aside; false
  // when the replay stops there.
  const auto refused_again = [&](std::string why) {
    for (int tries = 1; tries < kRefusalTries; ++tries) {
      const TReplayBatch again = store.ReplayBatch(std::span<const TSpoolEntry>(&batch[at], 1));
      if (again.taken == 1) {
        outcome.replayed += again.counted;
        outcome.already += 1 - again.counted;
        CountReplayed(Metrics(), again.counted);
        return true;
      }
      if (!again.failed.empty()) {
        outcome.problem = again.failed;
        return false;
      }
      why = again.refused;
    }
    if (options.dead) {
      outcome.problem = "refused again: " + why;
      return false;
    }
    TSpoolEntry dead = batch[at];
    dead.producer += kDeadProducerSuffix;
    TExclusiveLock lock;
    if (AppendToSpoolFile(lock, DeadSpoolPath(), std::move(dead), kDefaultSpoolLimit) != TSpoolAppend::kAppended) {
      outcome.problem = "refused " + std::to_string(kRefusalTries) + " times (" + why +
                        "), and it could not be set aside in " + DeadSpoolPath();
      return false;
    }
    ++outcome.dead;
    CountSpoolDead(Metrics(), 1);
    ReportError(subject + ": the entry at offset " + std::to_string(ends[at] - EncodeSpoolEntry(batch[at]).size()) +
                " was refused " + std::to_string(kRefusalTries) + " times (" + why + "); set aside in " +
                DeadSpoolPath() + " (tolvexapctl spool replay --dead, once mended)");
    return true;
  };

  for (;;) {
    batch.clear();
    ends.clear();
    at = 0;
    std::size_t bytes = 0;
    TSpoolEntry entry;
    while (batch.size() < kBatchEntries && bytes < kBatchBytes && (max == 0 || done + batch.size() < max) &&
           reader.Next(entry)) {
      bytes += EntryBytes(entry);
      batch.push_back(std::move(entry));
      ends.push_back(reader.WholeEnd());
    }
    tell_problems();
    if (reader.Error() != 0) {
      outcome.problem = WithErrno(subject + ": read failed", reader.Error());
      break;
    }
    if (batch.empty()) {
      if (max != 0 && done == max) break;
      // At the end of what is there: the replayed part goes, under the lock.
      TExclusiveLock lock;
      const std::uint64_t carry = catch_up++ < kCatchUpRounds ? kCarryUnderLock : ~std::uint64_t{0};
      std::uint64_t torn_at_end = 0;
      const TSpoolFinish finish = FinishReplayedSpool(lock, path, id, used, carry, &torn_at_end);
      if (finish == TSpoolFinish::kMore) continue;
      if (finish == TSpoolFinish::kFailed) {
        outcome.problem = "the replayed entries could not be taken out of the spool; they are sent again next time";
        if (used != saved) WriteSpoolCursor(path, id, used);
      }
      outcome.torn = reader.Torn() + torn_at_end;
      return outcome;
    }
    while (at < batch.size()) {
      TReplayBatch sent;
      try {
        sent = store.ReplayBatch(std::span<const TSpoolEntry>(batch).subspan(at));
      } catch (const EStoreFailure& failure) {
        outcome.problem = failure.what();
        break;
      }
      outcome.replayed += sent.counted;
      outcome.already += sent.taken - sent.counted;
      CountReplayed(Metrics(), sent.counted);
      at += sent.taken;
      done += sent.taken;
      if (at > 0) used = ends[at - 1];
      if (!sent.failed.empty()) {
        outcome.problem = sent.failed;
        break;
      }
      if (sent.refused.empty()) continue;
      bool go_on = false;
      try {
        go_on = refused_again(sent.refused);
      } catch (const EStoreFailure& failure) {
        outcome.problem = failure.what();
      }
      if (!go_on) break;
      used = ends[at];
      ++at;
      ++done;
    }
    // Kept across a kill of this process: a replay resumes from there.
    if (used != saved && WriteSpoolCursor(path, id, used)) saved = used;
    if (!outcome.problem.empty()) break;
  }

  // What is left, counted by reading on (after a bounded replay, only as
  // far as one more batch: the next round has work, and no round reads the
  // whole spool).
  outcome.left = batch.size() - at;
  TSpoolEntry rest;
  while ((max == 0 || outcome.left < kBatchEntries) && reader.Next(rest)) ++outcome.left;
  outcome.torn = reader.Torn();
  return outcome;
}

}  // namespace tolvexap
