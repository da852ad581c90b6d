// Replaying the spool into the shared store: one replayer at a time per
// data directory (an advisory lock on "spool.replay"), entries sent in
// order through the store's own script with the producer and sequence each
// was spooled under, so a replay cut short, repeated or racing another
// never counts a hit twice; the replayed part leaves the spool only once
// the store has acknowledged all of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <functional>
#include <string>

#include "classlib/descriptor.h"
#include "counter/datadir.h"
#include "store/storefailure.h"

namespace tolvexap {

struct TSpoolEntry;

// The store answered, and refused this one hit (an error reply: a key it
// writes holds another type, say); it is no sign that the store is away.
class EReplayRefused : public EStoreFailure {
 public:
  using EStoreFailure::EStoreFailure;
};

// What became of a batch: its first `taken` entries went through, in
// order, `counted` of them now and the others before. When `refused` is
// set, the store refused the next one and nothing after it was sent; when
// `failed` is set, the store stopped answering there.
struct TReplayBatch {
  std::size_t taken = 0;
  std::size_t counted = 0;
  std::string refused;
  std::string failed;
};

// Where a replay sends the spooled hits: the shared store they missed.
class TReplayTarget {
 public:
  virtual ~TReplayTarget() = default;
  // Sends one spooled hit with the producer and sequence it was spooled
  // under: true when the store counted it now, false when it had been
  // counted before. Throws EReplayRefused, or EStoreFailure.
  virtual bool ReplayEntry(const TSpoolEntry& entry) = 0;
  // Sends the entries in order, as ReplayEntry one after the other would,
  // stopping at the first refused or failed. May throw EStoreFailure, and
  // then none of the batch is known to have gone through (a later replay
  // sends it again, and the store counts none twice).
  virtual TReplayBatch ReplayBatch(std::span<const TSpoolEntry> entries);
};

struct TReplayOutcome {
  bool ran = false;            // false: no spool, or another process is replaying it
  bool busy = false;           // another process held the replay lock throughout
  std::uint64_t replayed = 0;  // entries the store took now
  std::uint64_t already = 0;   // entries it had taken before (a lost answer, an earlier replay)
  std::uint64_t left = 0;      // entries still in the spool
  std::uint64_t torn = 0;      // pieces skipped as cut short
  std::uint64_t dead = 0;      // entries refused again and again, set aside in spool.dead
  std::string problem;         // why it stopped early; empty when it did not
};

struct TReplayOptions {
  // At most this many entries (0: all). A bounded replay counts `left`
  // only as far as one batch of a few hundred.
  std::uint64_t max_entries = 0;
  // How long to wait for another replayer (then busy); negative: for ever.
  std::chrono::milliseconds lock_wait{0};
  // The dead letters (spool.dead) instead of the spool: a refused one stops
  // the replay and stays there.
  bool dead = false;
  // Asked before each batch: true ends the replay there, as a bounded one
  // ends, so that a process stopping waits for one batch, not a round.
  std::function<bool()> stop;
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

// Replays the spool from where the last replay got to, as a stream and in
// batches; the cursor moves on with each batch the store has taken, so that
// a replay killed goes on from there. An entry the store refuses a few times
// over goes to the dead letters and the replay goes on. Once at the end, the
// replayed part leaves the spool, what was appended meanwhile kept.
TReplayOutcome ReplaySpool(TReplayTarget& store, const TReplayOptions& options);
// Replays at most `max_entries` entries (0: all). With wait_for_lock, waits
// for another replayer to finish instead of leaving it the work.
TReplayOutcome ReplaySpool(TReplayTarget& store, std::uint64_t max_entries, bool wait_for_lock);
// The same, waiting at most `lock_wait` for another replayer (then busy).
// `stop`: as TReplayOptions's.
TReplayOutcome ReplaySpool(TReplayTarget& store, std::uint64_t max_entries, std::chrono::milliseconds lock_wait,
                           const std::function<bool()>& stop = {});

}  // namespace tolvexap
