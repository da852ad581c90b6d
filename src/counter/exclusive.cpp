#include "counter/exclusive.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/posixfile.h"
#include "web/mustnotwait.h"

#if defined(__SANITIZE_THREAD__)
#define TOLVEXAP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVEXAP_TSAN 1
#endif
#endif
#if defined(TOLVEXAP_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace tolvexap {

// The shared object's layout. `state` moves from 0 (fresh, as ftruncate
// leaves it) to kInitTag|pid while that process sets the mutex up, then to
// kReady; only then may anybody lock the mutex.
struct SharedLockObject {
  alignas(8) std::uint64_t state;
  pthread_mutex_t mutex;
};

namespace {

constexpr std::uint64_t kReady = 0x544C'4F43'4B5F'5631;  // "TLOCK_V1"
constexpr std::uint64_t kInitTag = 0x494E'4954'0000'0000;  // "INIT" + pid
constexpr std::uint64_t kTagMask = 0xFFFF'FFFF'0000'0000;
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free, "the state word is shared between processes");

// A set-up that has not finished after this long is taken over even when its
// process seems alive (a reused pid, a stopped process).
constexpr std::chrono::milliseconds kInitTakeover{1500};
// Opening gives up after this long; the next Lock tries again.
constexpr std::chrono::milliseconds kInitGiveUp{5000};
constexpr std::chrono::milliseconds kInitPoll{1};

std::atomic<void (*)()> g_init_hook{nullptr};

std::atomic<int> g_yield_rounds{0};

std::uint64_t ClaimOf(pid_t pid) { return kInitTag | static_cast<std::uint32_t>(pid); }

// True when the process that claimed the set-up can no longer finish it.
bool InitializerGone(std::uint64_t claim) {
  const auto pid = static_cast<pid_t>(claim & ~kTagMask);
  // Openers of one process are serialised, so a claim in our own name is
  // left over from an earlier process that had our pid.
  if (pid == ::getpid()) return true;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class MutexAttributes {
 public:
  MutexAttributes() { ::pthread_mutexattr_init(&attr_); }
  ~MutexAttributes() { ::pthread_mutexattr_destroy(&attr_); }
  MutexAttributes(const MutexAttributes&) = delete;
  MutexAttributes& operator=(const MutexAttributes&) = delete;
  pthread_mutexattr_t* Get() { return &attr_; }

 private:
  pthread_mutexattr_t attr_;
};

enum class InitResult { kDone, kLost, kFailed };

// REQUIRES: `object.state` holds this process's claim.
InitResult InitialiseMutex(SharedLockObject& object, int& error) {
  std::atomic_ref<std::uint64_t> state(object.state);
  const std::uint64_t mine = ClaimOf(::getpid());
  if (auto hook = g_init_hook.load(std::memory_order_acquire)) hook();
  // A taker may have stepped in while this process stood still; its set-up wins.
  if (state.load(std::memory_order_acquire) != mine) return InitResult::kLost;

  // Robust: a holder's death hands the lock on. Error-checking: a second
  // acquire by the same thread fails instead of hanging until the limit.
  MutexAttributes attr;
  int rc = ::pthread_mutexattr_setpshared(attr.Get(), PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = ::pthread_mutexattr_setrobust(attr.Get(), PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = ::pthread_mutexattr_settype(attr.Get(), PTHREAD_MUTEX_ERRORCHECK);
  if (rc == 0) rc = ::pthread_mutex_init(&object.mutex, attr.Get());
  if (rc != 0) {
    std::uint64_t expected = mine;
    state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    error = rc;
    return InitResult::kFailed;
  }
  std::uint64_t expected = mine;
  if (!state.compare_exchange_strong(expected, kReady, std::memory_order_release, std::memory_order_acquire)) {
    return InitResult::kLost;
  }
  return InitResult::kDone;
}

// Waits (bounded) until the object is usable, setting it up when it is fresh
// or when its initialiser died half-way.
bool BringUp(SharedLockObject& object, int& error) {
  using Clock = std::chrono::steady_clock;
  std::atomic_ref<std::uint64_t> state(object.state);
  const Clock::time_point start = Clock::now();
  std::uint64_t watched = kReady;
  Clock::time_point watched_since = start;
  for (;;) {
    const std::uint64_t seen = state.load(std::memory_order_acquire);
    if (seen == kReady) return true;
    if (seen != 0 && (seen & kTagMask) != kInitTag) {
      error = EPROTO;  // not a lock object of this layout
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (seen != watched) {
      watched = seen;
      watched_since = now;
    }
    if (seen == 0 || InitializerGone(seen) || now - watched_since >= kInitTakeover) {
      std::uint64_t expected = seen;
      if (state.compare_exchange_strong(expected, ClaimOf(::getpid()), std::memory_order_acq_rel)) {
        switch (InitialiseMutex(object, error)) {
          case InitResult::kDone:
            return true;
          case InitResult::kFailed:
            return false;
          case InitResult::kLost:
            break;
        }
      }
      continue;
    }
    if (now - start >= kInitGiveUp) {
      error = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(kInitPoll);
  }
}

SharedLockObject* OpenSharedObject(const std::string& system_name, int& error) {
  UniqueFd fd(::shm_open(system_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    error = errno;
    return nullptr;
  }
  // Every opener makes sure of the size; growing zero-fills and the same
  // size again changes nothing, so racing openers cannot harm each other.
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    error = errno;
    return nullptr;
  }
  if (info.st_size < static_cast<off_t>(sizeof(SharedLockObject)) &&
      ::ftruncate(fd.Get(), sizeof(SharedLockObject)) != 0) {
    error = errno;
    return nullptr;
  }
  void* memory = ::mmap(nullptr, sizeof(SharedLockObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (memory == MAP_FAILED) {
    error = errno;
    return nullptr;
  }
  auto* object = static_cast<SharedLockObject*>(memory);
  if (!BringUp(*object, error)) {
    ::munmap(memory, sizeof(SharedLockObject));
    return nullptr;
  }
  return object;
}

// The mappings of this process, one per lock name, kept until it ends:
// mapping per call would cost more than the file work under the lock.
class LockRegistry {
 public:
  // Lock-free once a name is mapped.
  SharedLockObject* Get(const char* name, int& error) {
    if (SharedLockObject* object = Find(name, count_.load(std::memory_order_acquire))) return object;
    std::lock_guard<std::mutex> guard(open_mutex_);
    const std::size_t count = count_.load(std::memory_order_relaxed);
    if (SharedLockObject* object = Find(name, count)) return object;
    if (count == entries_.size()) {
      error = ENFILE;
      return nullptr;
    }
    SharedLockObject* object = OpenSharedObject(SharedLockObjectName(name), error);
    if (object == nullptr) return nullptr;
    entries_[count] = Entry{name, object};
    count_.store(count + 1, std::memory_order_release);
    return object;
  }

 private:
  struct Entry {
    std::string name;
    SharedLockObject* object = nullptr;
  };

  SharedLockObject* Find(const char* name, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (entries_[i].name == name) return entries_[i].object;
    }
    return nullptr;
  }

  std::array<Entry, 64> entries_;
  std::atomic<std::size_t> count_{0};
  std::mutex open_mutex_;
};

// Never destroyed: the mappings outlive every lock object.
LockRegistry& Registry() {
  static LockRegistry* registry = new LockRegistry;
  return *registry;
}

timespec DeadlineAfter(clockid_t clock, std::uint32_t wait_ms) {
  timespec deadline{};
  ::clock_gettime(clock, &deadline);
  deadline.tv_sec += static_cast<time_t>(wait_ms / 1000);
  deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  return deadline;
}

// The lock is held for a few microseconds of file work: a waiter that
// spins that long gets it without the sleep and wake-up, which cost more than
// the work itself. Bounded, so a slow holder still sends waiters to sleep.
constexpr std::chrono::microseconds kSpinFor{30};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// EBUSY while the lock stays taken for the whole spin; otherwise what
// trylock said (0, EOWNERDEAD, ...).
int SpinForLock(pthread_mutex_t* mutex, std::chrono::microseconds spin_for) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + spin_for;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      const int rc = ::pthread_mutex_trylock(mutex);
      if (rc != EBUSY) return rc;
      CpuRelax();
    }
    if (Clock::now() >= until) return EBUSY;
  }
}

int AcquireWithin(pthread_mutex_t* mutex, std::uint32_t wait_ms) {
  if (const int rc = SpinForLock(mutex, kSpinFor); rc != EBUSY) return rc;
  for (int round = g_yield_rounds.load(std::memory_order_relaxed); round > 0; --round) {
    ::sched_yield();
    if (const int rc = ::pthread_mutex_trylock(mutex); rc != EBUSY) return rc;
  }
  // The monotonic clock: setting the wall clock neither shortens nor
  // stretches the wait.
  const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, wait_ms);
#if defined(TOLVEXAP_TSAN)
  // ThreadSanitizer does not see clocklock (nor an abandoned timed lock):
  // without being told, it would take every unlock for a misuse.
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
  const int rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#if defined(TOLVEXAP_TSAN)
  const bool obtained = rc == 0 || rc == EOWNERDEAD;
  __tsan_mutex_post_lock(mutex, obtained ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
  return rc;
}

void ReportLockError(const char* name, const char* what, int error) {
  std::string line = "lock " + SharedLockObjectName(name) + ": " + what;
  if (error != 0) {
    line += ": ";
    line += ErrnoText(error);
  }
  ReportError(line);
}

}  // namespace

std::string SharedLockObjectName(const char* name) {
  return std::string("/") + name + "." + std::to_string(::geteuid());
}

void SetLockYieldRounds(int rounds) { g_yield_rounds.store(std::max(rounds, 0), std::memory_order_relaxed); }

void SetLockInitHookForTesting(void (*hook)()) { g_init_hook.store(hook, std::memory_order_release); }

TExclusiveLock::TExclusiveLock() : TExclusiveLock(kExclusiveLockName, kExclusiveLockWaitMs) {}

TExclusiveLock::TExclusiveLock(const char* name, std::uint32_t wait_ms) : MutexName(name), WaitMs(wait_ms) {
  int ignored = 0;
  MutexHandle = Registry().Get(MutexName, ignored);
}

TExclusiveLock::~TExclusiveLock() {
  Unlock();
  // The mapping stays with the process; only this object's use of it ends.
  MutexHandle = nullptr;
}

bool TExclusiveLock::Lock() {
  if (MutexHandle == nullptr) {
    int error = 0;
    MutexHandle = Registry().Get(MutexName, error);
    if (MutexHandle == nullptr) {
      // The two failures of our own making get words of their own.
      if (error == EPROTO) {
        ReportLockError(MutexName, "cannot be opened: the object holds no lock of this layout", 0);
      } else if (error == ETIMEDOUT) {
        ReportLockError(MutexName, "cannot be opened: its set-up by another process does not finish", 0);
      } else {
        ReportLockError(MutexName, "cannot be opened", error);
      }
      return false;
    }
  }
  if (Held) return true;

  int rc = 0;
  if (MustNotWait()) {
    // The same spin as a waiter's: giving up after 5 us sent more requests
    // to the handler threads and answered none faster.
    rc = SpinForLock(&MutexHandle->mutex, kSpinFor);
    if (rc == EBUSY) throw EWouldWait{};
    // Past the first lock the request has side effects: it may not be run
    // again, so its later locks wait.
    EndMustNotWait();
  } else {
    rc = AcquireWithin(&MutexHandle->mutex, WaitMs);
  }
  switch (rc) {
    case 0:
      Held = true;
      break;
    case EOWNERDEAD: {
      // The holder died inside its file work: that one update may be lost,
      // but the lock itself is sound again once marked consistent.
      const int repaired = ::pthread_mutex_consistent(&MutexHandle->mutex);
      Held = true;
      ReportLockError(MutexName, "taken over from a holder that died holding it", repaired);
      break;
    }
    case ETIMEDOUT:
      ReportLockError(MutexName, ("not obtained within " + std::to_string(WaitMs) + " ms").c_str(), 0);
      break;
    case ENOTRECOVERABLE:
      ReportLockError(MutexName, "unusable since a dead holder's lock was not repaired", 0);
      break;
    default:
      ReportLockError(MutexName, "wait failed", rc);
      break;
  }
  return Held;
}

void TExclusiveLock::Unlock() {
  if (!Held) return;
  ::pthread_mutex_unlock(&MutexHandle->mutex);
  Held = false;
}

}  // namespace tolvexap
