// A machine-wide named lock for the data files: a process-shared, robust
// mutex in a lock file inside the data directory, shared by every process
// that uses that directory, whatever its user, and guarded by the directory's
// own permissions. Each user makes its own TExclusiveLock on its stack for
// one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "counter/datadir.h"

namespace tolvexap {

struct LockMapping;  // a mapped lock file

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

// Holds a lock for one scope, like LevelDB's MutexLock: locks in the
// constructor, unlocks in the destructor. Errors met meanwhile are to be
// reported after the scope, once the lock is given back.
class TExclusiveLockHolder {
 public:
  explicit TExclusiveLockHolder(TExclusiveLock& lock) : lock_(lock), held_(lock.Lock()) {}
  ~TExclusiveLockHolder() {
    if (held_) lock_.Unlock();
  }

  TExclusiveLockHolder(const TExclusiveLockHolder&) = delete;
  TExclusiveLockHolder& operator=(const TExclusiveLockHolder&) = delete;

  // False when Lock failed (and reported why): nothing may be touched.
  bool Held() const { return held_; }

 private:
  TExclusiveLock& lock_;
  const bool held_;
};

// What a lock file's mutex says when looked at without taking it: for an
// operator's check, not for deciding anything, since it may change at once.
struct TLockPeek {
  enum class State {
    kNoFile,  // not made yet: the first user makes it
    kFree,
    kHeld,           // holder_thread holds it now
    kAbandoned,      // its holder died holding it; the next taker repairs it
    kUnrecoverable,  // a taker of an abandoned lock gave it back unrepaired
    kRefused,        // the file is not one this program uses; problem says why
  };
  State state = State::kNoFile;
  // The holder's thread id in the kernel's numbering of the PID namespace
  // the holder runs in.
  long holder_thread = 0;
  std::string problem;
};

// Looks at the lock of that name in the data directory; never makes it.
TLockPeek PeekLock(const char* name);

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
