#include "store/spoolreplay.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <utility>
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

TReplayOutcome ReplaySpool(TReplayTarget& store, std::uint64_t max_entries, std::chrono::milliseconds lock_wait,
                           const std::function<bool()>& stop) {
  TReplayOptions options;
  options.max_entries = max_entries;
  options.lock_wait = lock_wait;
  options.stop = stop;
  return ReplaySpool(store, options);
}

namespace {

// One replay of one spool file, under the replay lock: batches read from
// the cursor on, sent, the cursor kept after each; at the end, the
// replayed part dropped.
class SpoolReplay {
 public:
  SpoolReplay(TReplayTarget& store, const TReplayOptions& options, int fd, std::uint64_t size, std::string path,
              std::string id)
      : store_(store),
        options_(options),
        path_(std::move(path)),
        subject_("spool " + path_),
        id_(std::move(id)),
        reader_(fd, ReadSpoolCursor(path_, id_, size), true),
        used_(reader_.WholeEnd()),
        saved_(used_) {}

  TReplayOutcome Run() {
    outcome_.ran = true;
    for (;;) {
      if (options_.stop && options_.stop()) break;
      ReadBatch();
      if (reader_.Error() != 0) {
        outcome_.problem = WithErrno(subject_ + ": read failed", reader_.Error());
        break;
      }
      if (batch_.empty()) {
        if (options_.max_entries != 0 && done_ == options_.max_entries) break;
        if (Finish()) return outcome_;
        continue;
      }
      SendBatch();
      // Kept across a kill of this process: a replay resumes from there.
      if (used_ != saved_ && WriteSpoolCursor(path_, id_, used_)) saved_ = used_;
      if (!outcome_.problem.empty()) break;
    }
    CountLeft();
    return outcome_;
  }

 private:
  void ReadBatch() {
    batch_.clear();
    ends_.clear();
    at_ = 0;
    std::size_t bytes = 0;
    TSpoolEntry entry;
    const std::uint64_t max = options_.max_entries;
    while (batch_.size() < kBatchEntries && bytes < kBatchBytes && (max == 0 || done_ + batch_.size() < max) &&
           reader_.Next(entry)) {
      bytes += EntryBytes(entry);
      batch_.push_back(std::move(entry));
      ends_.push_back(reader_.WholeEnd());
    }
    for (; problems_told_ < reader_.Problems().size(); ++problems_told_) {
      ReportError(subject_ + ": " + reader_.Problems()[problems_told_].what);
    }
  }

  // The batch, in order, until the store stops answering.
  void SendBatch() {
    while (at_ < batch_.size()) {
      TReplayBatch sent;
      try {
        sent = store_.ReplayBatch(std::span<const TSpoolEntry>(batch_).subspan(at_));
      } catch (const EStoreFailure& failure) {
        outcome_.problem = failure.what();
        return;
      }
      Took(sent);
      if (!sent.failed.empty()) {
        outcome_.problem = sent.failed;
        return;
      }
      if (sent.refused.empty()) continue;
      try {
        if (!RefusedAgain(sent.refused)) return;
      } catch (const EStoreFailure& failure) {
        outcome_.problem = failure.what();
        return;
      }
    }
  }

  void Took(const TReplayBatch& sent) {
    outcome_.replayed += sent.counted;
    outcome_.already += sent.taken - sent.counted;
    CountReplayed(Metrics(), sent.counted);
    at_ += sent.taken;
    done_ += sent.taken;
    if (at_ > 0) used_ = ends_[at_ - 1];
  }

  // The entry at batch_[at_] the store refused: tried again, then set
  // aside, and the replay goes past it; false when it stops there.
  bool RefusedAgain(std::string why) {
    for (int tries = 1; tries < kRefusalTries; ++tries) {
      const TReplayBatch again = store_.ReplayBatch(std::span<const TSpoolEntry>(&batch_[at_], 1));
      if (again.taken == 1) {
        Took(again);
        return true;
      }
      if (!again.failed.empty()) {
        outcome_.problem = again.failed;
        return false;
      }
      why = again.refused;
    }
    if (options_.dead) {
      outcome_.problem = "refused again: " + why;
      return false;
    }
    TSpoolEntry dead = batch_[at_];
    dead.producer += kDeadProducerSuffix;
    TExclusiveLock lock;
    if (AppendToSpoolFile(lock, DeadSpoolPath(), std::move(dead), kDefaultSpoolLimit) != TSpoolAppend::kAppended) {
      outcome_.problem = "refused " + std::to_string(kRefusalTries) + " times (" + why +
                         "), and it could not be set aside in " + DeadSpoolPath();
      return false;
    }
    ++outcome_.dead;
    CountSpoolDead(Metrics(), 1);
    const std::uint64_t offset = ends_[at_] - EncodeSpoolEntry(batch_[at_]).size();
    ReportError(subject_ + ": the entry at offset " + std::to_string(offset) + " was refused " +
                std::to_string(kRefusalTries) + " times (" + why + "); set aside in " + DeadSpoolPath() +
                " (tolvexapctl spool replay --dead, once mended)");
    used_ = ends_[at_];
    ++at_;
    ++done_;
    return true;
  }

  // At the end of what is there: the replayed part goes, under the lock.
  // False when more came meanwhile than is carried under the lock.
  bool Finish() {
    TExclusiveLock lock;
    const std::uint64_t carry = catch_up_++ < kCatchUpRounds ? kCarryUnderLock : ~std::uint64_t{0};
    std::uint64_t torn_at_end = 0;
    const TSpoolFinish finish = FinishReplayedSpool(lock, path_, id_, used_, carry, &torn_at_end);
    if (finish == TSpoolFinish::kMore) return false;
    if (finish == TSpoolFinish::kFailed) {
      outcome_.problem = "the replayed entries could not be taken out of the spool; they are sent again next time";
      if (used_ != saved_) WriteSpoolCursor(path_, id_, used_);
    }
    outcome_.torn = reader_.Torn() + torn_at_end;
    return true;
  }

  // What is left, counted by reading on (after a bounded replay, only as
  // far as one more batch: the next round has work, and no round reads the
  // whole spool).
  void CountLeft() {
    outcome_.left = batch_.size() - at_;
    TSpoolEntry rest;
    while ((options_.max_entries == 0 || outcome_.left < kBatchEntries) && reader_.Next(rest)) ++outcome_.left;
    outcome_.torn = reader_.Torn();
  }

  TReplayTarget& store_;
  const TReplayOptions& options_;
  const std::string path_;
  const std::string subject_;
  const std::string id_;
  TSpoolReader reader_;
  std::uint64_t used_;   // where the entries the store took end
  std::uint64_t saved_;  // the cursor as written
  std::size_t problems_told_ = 0;
  std::uint64_t done_ = 0;
  std::vector<TSpoolEntry> batch_;
  std::vector<std::uint64_t> ends_;  // of each entry of the batch
  std::size_t at_ = 0;               // the first entry of the batch not taken
  int catch_up_ = 0;
  TReplayOutcome outcome_;
};

}  // namespace

TReplayOutcome ReplaySpool(TReplayTarget& store, const TReplayOptions& options) {
  const std::string path = options.dead ? DeadSpoolPath() : SpoolPath();
  TReplayOutcome outcome;
  if (::access(path.c_str(), F_OK) != 0) return outcome;
  const TSpoolReplayLock replay_lock(options.lock_wait);
  outcome.busy = replay_lock.Busy();
  if (!replay_lock.Held()) return outcome;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) ReportError(WithErrno("spool " + path + ": cannot be opened", errno));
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
  SpoolReplay replay(store, options, fd.Get(), static_cast<std::uint64_t>(info.st_size), path, id);
  TReplayOutcome ran = replay.Run();
  ran.busy = outcome.busy;
  return ran;
}

}  // namespace tolvexap
