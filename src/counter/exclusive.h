// A machine-wide named lock for the data files: a process-shared, robust
// mutex in a POSIX shared-memory object, one per effective user. Each user
// makes its own TExclusiveLock on its stack for one call.
#pragma once

#include <cstdint>
#include <string>

namespace tolvexap {

struct SharedLockObject;  // the mapped shared object

inline constexpr const char* kExclusiveLockName = "TExclusiveLockMutex";
inline constexpr std::uint32_t kExclusiveLockWaitMs = 180000;

class TExclusiveLock {
 public:
  // Opens (creating if needed) the named lock; never waits for a holder
  // (only, briefly and bounded, for another process setting a new lock
  // object up). Closed when that fails. The name is referenced, not copied.
  TExclusiveLock();
  // For tests: another name and wait limit.
  TExclusiveLock(const char* name, std::uint32_t wait_ms);
  ~TExclusiveLock();

  TExclusiveLock(const TExclusiveLock&) = delete;
  TExclusiveLock& operator=(const TExclusiveLock&) = delete;

  // True when this object now holds the lock. Opens it again first if
  // Closed; waits at most the wait limit; a lock whose holder died is taken
  // over (and reported). Held: true at once. While MustNotWait() holds on this
  // thread, raises EWouldWait instead of waiting, having done nothing.
  bool Lock();
  // Gives the lock back if held.
  void Unlock();

  bool IsOpen() const { return MutexHandle != nullptr; }
  bool IsHeld() const { return Held; }

 private:
  SharedLockObject* MutexHandle = nullptr;
  const char* MutexName;
  std::uint32_t WaitMs;
  bool Held = false;
};

// How many times a waiter whose spin ran out yields its CPU and tries
// again before it sleeps (see kManyTakersYieldRounds); 0 sleeps at once. The
// bound keeps a slow holder's waiters from burning CPU for long. Set it
// before the first Lock; it applies to the whole process.
void SetLockYieldRounds(int rounds);

// The system-wide name of a lock for the effective user, e.g.
// "/TExclusiveLockMutex.33".
std::string SharedLockObjectName(const char* name);

// For tests only: called in a process that has claimed a fresh lock object
// for set-up, before its mutex exists, so a test can stop or end the process
// there. nullptr: none.
void SetLockInitHookForTesting(void (*hook)());

}  // namespace tolvexap
