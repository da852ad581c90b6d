// Replaying the spool into the shared store: one replayer at a time per
// data directory (an advisory lock on "spool.replay"), entries sent in
// order through the store's own script with the producer and sequence each
// was spooled under, so a replay cut short, repeated or racing another
// never counts a hit twice; the replayed part leaves the spool only once
// the store has acknowledged all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "classlib/descriptor.h"
#include "counter/datadir.h"

namespace tolvexap {

struct TSpoolEntry;

// Where a replay sends the spooled hits: the shared store they missed.
class TReplayTarget {
 public:
  virtual ~TReplayTarget() = default;
  // Sends one spooled hit with the producer and sequence it was spooled
  // under: true when the store counted it now, false when it had been
  // counted before. Throws EStoreFailure.
  virtual bool ReplayEntry(const TSpoolEntry& entry) = 0;
};

struct TReplayOutcome {
  bool ran = false;            // false: no spool, or another process is replaying it
  bool busy = false;           // another process held the replay lock throughout
  std::uint64_t replayed = 0;  // entries the store took now
  std::uint64_t already = 0;   // entries it had taken before (a lost answer, an earlier replay)
  std::uint64_t left = 0;      // entries still in the spool
  std::uint64_t torn = 0;      // pieces skipped as cut short
  std::string problem;         // why it stopped early; empty when it did not
};

// The replay lock of the data directory: flock on "spool.replay", given
// back when the descriptor closes, also when its process dies. Whoever
// changes the spool other than by appending holds it.
class TSpoolReplayLock {
 public:
  // Waits at most `wait` for another holder; a negative wait: as long as
  // it takes. A lock file that cannot be opened is reported.
  explicit TSpoolReplayLock(std::chrono::milliseconds wait);
  bool Held() const { return static_cast<bool>(fd_); }
  // Not held because another process held it throughout the wait.
  bool Busy() const { return busy_; }

 private:
  UniqueFd fd_;
  bool busy_ = false;
};

// Replays at most `max_entries` entries (0: all). With wait_for_lock, waits
// for another replayer to finish instead of leaving it the work.
TReplayOutcome ReplaySpool(TReplayTarget& store, std::uint64_t max_entries, bool wait_for_lock);
// The same, waiting at most `lock_wait` for another replayer (then busy).
// `stop`, asked before each entry, ends the replay there, as a full round
// does: a process that is stopping waits for one entry, not a round.
TReplayOutcome ReplaySpool(TReplayTarget& store, std::uint64_t max_entries, std::chrono::milliseconds lock_wait,
                           const std::function<bool()>& stop = {});

}  // namespace tolvexap
