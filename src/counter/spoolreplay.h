// Replaying the spool into the shared store: one replayer at a time per
// data directory (an advisory lock on "spool.replay"), entries sent in
// order through the store's own script with the producer and sequence each
// was spooled under, so a replay cut short, repeated or racing another
// never counts a hit twice; the replayed part leaves the spool only once
// the store has acknowledged all of it.
#pragma once

#include <cstdint>
#include <string>

namespace tolvexap {

class TRedisStore;

struct TReplayOutcome {
  bool ran = false;            // false: no spool, or another process is replaying it
  std::uint64_t replayed = 0;  // entries the store took now
  std::uint64_t already = 0;   // entries it had taken before (a lost answer, an earlier replay)
  std::uint64_t left = 0;      // entries still in the spool
  std::uint64_t torn = 0;      // pieces skipped as cut short
  std::string problem;         // why it stopped early; empty when it did not
};

inline constexpr const char* kSpoolReplayLockName = "spool.replay";

// Replays at most `max_entries` entries (0: all). With wait_for_lock, waits
// for another replayer to finish instead of leaving it the work.
TReplayOutcome ReplaySpool(TRedisStore& store, std::uint64_t max_entries, bool wait_for_lock);

}  // namespace tolvexap
