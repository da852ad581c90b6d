// A machine-wide named lock for the data files: a process-shared, robust
// mutex in a lock file inside the data directory, shared by every process
// that uses that directory, whatever its user, and guarded by the directory's
// own permissions. Each user makes its own TExclusiveLock on its stack for
// one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvexap {

struct LockMapping;  // a mapped lock file

inline constexpr const char* kExclusiveLockName = "TExclusiveLockMutex";
inline constexpr std::uint32_t kExclusiveLockWaitMs = 180000;
// The lock file's size: a header and the mutex, then room for machine-wide
// figures.
inline constexpr std::size_t kLockFileSize = 4096;

class TExclusiveLock {
 public:
  // Opens the data directory's lock file, making it when there is none;
  // never waits for another process, nor, while MustNotWait() holds, for
  // another thread. Closed when that fails. The name is referenced, not copied.
  TExclusiveLock();
  // For tests: another file name in the data directory, and wait limit.
  TExclusiveLock(const char* name, std::uint32_t wait_ms);
  ~TExclusiveLock();

  TExclusiveLock(const TExclusiveLock&) = delete;
  TExclusiveLock& operator=(const TExclusiveLock&) = delete;

  // True when this object now holds the lock. Opens it again first if
  // Closed; waits at most the wait limit; a lock whose holder died is taken
  // over (and reported once released). Held: true at once. While
  // MustNotWait() holds on this thread, raises EWouldWait instead of waiting
  // or reporting a failure, having done nothing.
  bool Lock();
  // Gives the lock back if held, then reports what went wrong while held.
  void Unlock();

  bool IsOpen() const { return MutexHandle != nullptr; }
  bool IsHeld() const { return Held; }

 private:
  bool Open(bool for_lock);
  void Report(const std::string& what) const;

  LockMapping* MutexHandle = nullptr;
  const char* MutexName;
  std::uint32_t WaitMs;
  bool Held = false;
  // A failure met while held, reported after the unlock: a log that stops
  // draining must not stall every other process on the lock.
  std::string HeldBack;
};

// How many times a waiter whose spin ran out yields its CPU and tries
// again before it sleeps (see kManyTakersYieldRounds); 0 sleeps at once. The
// bound keeps a slow holder's waiters from burning CPU for long. Set it
// before the first Lock; it applies to the whole process.
void SetLockYieldRounds(int rounds);

// Where a lock of that name lives: in the data directory.
std::string LockFilePath(const char* name);

// For tests only: called when this process has made a new lock file in full
// under its temporary name, just before giving it its name (with the
// process's opening of locks in progress), so a test can stop or hold it
// there. nullptr: none.
void SetLockMakeHookForTesting(void (*hook)());

}  // namespace tolvexap
