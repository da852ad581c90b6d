#include "counter/exclusive.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "classlib/descriptor.h"
#include "classlib/hostlog.h"
#include "classlib/mustnotwait.h"
#include "classlib/text.h"
#include "counter/datadir.h"
#include "counter/metrics.h"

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

// The lock file's layout, version 1. Everything is in place before the file
// gets its name, so whoever can open it may use it.
struct SharedLockFile {
  char magic[8];
  std::uint32_t version;
  std::uint32_t file_size;
  // The maker's mutex size and place: a program of another ABI (a 32-bit
  // build) must refuse the file rather than misread the mutex.
  std::uint32_t mutex_size;
  std::uint32_t mutex_offset;
  alignas(64) pthread_mutex_t mutex;
  // Machine-wide figures; a file made before them has zeros here, a valid
  // block, so the layout version stays 1.
  alignas(64) TMetricsBlock metrics;
  unsigned char reserved[kLockFileSize - kMetricsOffset - sizeof(TMetricsBlock)];
};

namespace {

constexpr char kLockMagic[8] = {'T', 'L', 'V', 'X', 'L', 'O', 'C', 'K'};
constexpr std::uint32_t kLockLayoutVersion = 1;

static_assert(std::is_standard_layout_v<SharedLockFile>);
static_assert(sizeof(pthread_mutex_t) <= 64, "the mutex has one cache line of its own");
static_assert(offsetof(SharedLockFile, mutex) == 64);
static_assert(offsetof(SharedLockFile, metrics) == kMetricsOffset);
static_assert(offsetof(SharedLockFile, metrics) % alignof(std::uint64_t) == 0);
static_assert(sizeof(SharedLockFile) == kLockFileSize);

std::atomic<void (*)()> g_make_hook{nullptr};
std::atomic<int> g_yield_rounds{0};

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

// Robust: a holder's death hands the lock on. Error-checking: a second
// acquire by the same thread fails instead of hanging until the limit.
int InitialiseMutex(pthread_mutex_t* mutex) {
  MutexAttributes attr;
  int rc = ::pthread_mutexattr_setpshared(attr.Get(), PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = ::pthread_mutexattr_setrobust(attr.Get(), PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = ::pthread_mutexattr_settype(attr.Get(), PTHREAD_MUTEX_ERRORCHECK);
  if (rc == 0) rc = ::pthread_mutex_init(mutex, attr.Get());
  return rc;
}

// A mapping of a lock file, undone on every path unless kept (release).
struct Unmap {
  void operator()(SharedLockFile* file) const { ::munmap(file, kLockFileSize); }
};
using MappedLockFile = std::unique_ptr<SharedLockFile, Unmap>;

MappedLockFile MapLockFile(int fd) {
  void* memory = ::mmap(nullptr, kLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return MappedLockFile(memory == MAP_FAILED ? nullptr : static_cast<SharedLockFile*>(memory));
}

// What opening a lock file came to: the mapping and its descriptor, kept
// for the life of the process, or the line that says why not.
struct Opened {
  SharedLockFile* file = nullptr;
  std::string problem;
  int fd = -1;
};

// Maps an opened lock file after checking that it is one of ours and that
// nobody but the directory's owner can have changed it.
Opened MapChecked(int fd, const struct stat& directory) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {nullptr, WithErrno("cannot be examined", errno)};
  if (!S_ISREG(info.st_mode)) return {nullptr, "refused: not a regular file"};
  if (info.st_uid != directory.st_uid) {
    return {nullptr, "refused: owned by uid " + std::to_string(info.st_uid) + ", not by the data directory's owner (uid " +
                         std::to_string(directory.st_uid) + ")"};
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {nullptr, "refused: writable by group or others (mode " + OctalMode(info.st_mode) + ")"};
  }
  if (info.st_size != static_cast<off_t>(kLockFileSize)) {
    return {nullptr, "refused: " + std::to_string(info.st_size) + " bytes, not " + std::to_string(kLockFileSize)};
  }
  MappedLockFile file = MapLockFile(fd);
  if (!file) return {nullptr, WithErrno("cannot be mapped", errno)};
  std::string problem;
  if (std::memcmp(file->magic, kLockMagic, sizeof kLockMagic) != 0) {
    problem = "refused: not a lock file of this program";
  } else if (file->version != kLockLayoutVersion) {
    problem = "refused: layout version " + std::to_string(file->version) + ", this program knows " +
              std::to_string(kLockLayoutVersion);
  } else if (file->file_size != kLockFileSize || file->mutex_size != sizeof(pthread_mutex_t) ||
             file->mutex_offset != offsetof(SharedLockFile, mutex)) {
    problem = "refused: made by a program of another build (mutex size " + std::to_string(file->mutex_size) + ")";
  }
  if (!problem.empty()) return {nullptr, problem};
  return {file.release(), {}};
}

// A name of our own beside the lock file for making it.
std::string TemporaryName(const char* name, int attempt) {
  static std::atomic<unsigned> sequence{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 20) ^
                   (static_cast<unsigned long>(sequence.fetch_add(1)) << 8) ^ static_cast<unsigned long>(attempt);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%lx.tmp", mix);
  return std::string(name) + suffix;
}

struct Made {
  Opened opened;
  bool lost_race = false;  // another process published first
};

// Makes the lock file in full under a temporary name, then gives it its name
// in one step, so no process ever sees a half-made lock. REQUIRES: this
// process may own files of the directory's owner (it is that user or root).
Made MakeLockFile(int directory_fd, const struct stat& directory, const char* name) {
  UniqueFd fd;
  std::string temporary;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = TemporaryName(name, attempt);
    fd.Reset(::openat(directory_fd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return {{nullptr, WithErrno("cannot be opened or created", errno)}};
  }
  if (!fd) return {{nullptr, "cannot be created: no free temporary name"}};
  struct RemoveTemporary {
    int directory;
    const std::string& name;
    bool renamed = false;
    ~RemoveTemporary() {
      if (!renamed) ::unlinkat(directory, name.c_str(), 0);
    }
  } remove_temporary{directory_fd, temporary};

  // Written in full rather than grown with ftruncate: a page of a sparse file
  // first written through the mapping on a full disk would end the process
  // with SIGBUS; pwrite says ENOSPC instead.
  SharedLockFile image{};
  std::memcpy(image.magic, kLockMagic, sizeof kLockMagic);
  image.version = kLockLayoutVersion;
  image.file_size = kLockFileSize;
  image.mutex_size = sizeof(pthread_mutex_t);
  image.mutex_offset = offsetof(SharedLockFile, mutex);
  const ssize_t written = ::pwrite(fd.Get(), &image, sizeof image, 0);
  if (written != static_cast<ssize_t>(sizeof image)) {
    return {{nullptr, WithErrno("cannot be created", written < 0 ? errno : ENOSPC)}};
  }
  MappedLockFile file = MapLockFile(fd.Get());
  if (!file) return {{nullptr, WithErrno("cannot be mapped", errno)}};
  if (const int rc = InitialiseMutex(&file->mutex); rc != 0) {
    return {{nullptr, WithErrno("cannot be created: mutex set-up failed", rc)}};
  }
  // Root gives the file to the directory's owner before anyone can see it,
  // so a root tool or server never locks the owner's servers out.
  if (::geteuid() == 0 && ::fchown(fd.Get(), directory.st_uid, directory.st_gid) != 0) {
    return {{nullptr, WithErrno("cannot be given to the data directory's owner", errno)}};
  }

  if (auto hook = g_make_hook.load(std::memory_order_acquire)) hook();
  int rc = ::linkat(directory_fd, temporary.c_str(), directory_fd, name, 0);
  int error = rc == 0 ? 0 : errno;
  if (rc != 0 && error != EEXIST) {
    // File systems without hard links may still rename without replacing.
    rc = ::renameat2(directory_fd, temporary.c_str(), directory_fd, name, RENAME_NOREPLACE);
    error = rc == 0 ? 0 : errno;
    remove_temporary.renamed = rc == 0;
  }
  if (rc == 0) return {{file.release(), {}, fd.Release()}};
  if (error == EEXIST) return {{}, true};
  return {{nullptr, WithErrno("cannot be created", error)}};
}

// Opens the lock file `name` of `directory`, making it when there is none.
// Never waits for another process: a file that exists is complete.
Opened OpenLockFile(const std::string& directory, const char* name) {
  UniqueFd directory_fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory_fd) return {nullptr, WithErrno("cannot be opened or created", errno)};
  struct stat directory_info {};
  if (::fstat(directory_fd.Get(), &directory_info) != 0) return {nullptr, WithErrno("cannot be opened or created", errno)};

  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd fd(::openat(directory_fd.Get(), name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
      Opened opened = MapChecked(fd.Get(), directory_info);
      if (opened.file != nullptr) opened.fd = fd.Release();
      return opened;
    }
    const int error = errno;
    if (error == ELOOP) return {nullptr, "refused: a symbolic link"};
    if (error == EISDIR || error == ENXIO) return {nullptr, "refused: not a regular file"};
    if (error != ENOENT) return {nullptr, WithErrno("cannot be opened or created", error)};

    const uid_t user = ::geteuid();
    if (user != 0 && user != directory_info.st_uid) {
      // Others refuse a lock file that is not the owner's; making one would
      // only take the name from the owner.
      return {nullptr, "cannot be created: the data directory belongs to uid " + std::to_string(directory_info.st_uid) +
                           ", this process runs as uid " + std::to_string(user)};
    }
    Made made = MakeLockFile(directory_fd.Get(), directory_info, name);
    if (!made.lost_race) return made.opened;
    // Another process published its lock first: open that one.
  }
  return {nullptr, "cannot be opened or created: it keeps disappearing"};
}

}  // namespace

// One mapped lock file. Kept until the process ends, with its descriptor,
// which tells when the file has lost its name.
struct LockMapping {
  std::string directory;
  std::string name;
  SharedLockFile* file;
  int fd;
  LockMapping* next;
  // Asking costs a system call, about as much as the rest of a lock and
  // unlock together: it is asked at most once a clock tick.
  std::atomic<std::int64_t> name_check_due{0};
  std::atomic<bool> lost_name{false};
};

namespace {

// The coarse clock: a few nanoseconds to read, a few milliseconds a tick.
std::int64_t CoarseNowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// True when the mapped file is no longer in the directory (removed, or
// replaced by another): processes that open the name now get another mutex,
// so this one must be given up for theirs. Seen within a few milliseconds.
bool LostItsName(LockMapping& mapping) {
  if (mapping.lost_name.load(std::memory_order_relaxed)) return true;
  const std::int64_t now = CoarseNowNs();
  std::int64_t due = mapping.name_check_due.load(std::memory_order_relaxed);
  if (now < due) return false;
  // One thread asks; the others go on meanwhile.
  if (!mapping.name_check_due.compare_exchange_strong(due, now + 1, std::memory_order_relaxed)) return false;
  struct stat info {};
  if (::fstat(mapping.fd, &info) == 0 && info.st_nlink > 0) return false;
  mapping.lost_name.store(true, std::memory_order_relaxed);
  return true;
}

// The mappings of this process, one per lock file, kept until it ends:
// mapping per call would cost more than the file work under the lock. Keyed
// by directory and name, since a process may change its data directory.
class LockRegistry {
 public:
  // Lock-free; nullptr when not mapped yet. The newest mapping of a name
  // comes first.
  LockMapping* Find(const std::string& directory, const char* name) const {
    for (LockMapping* entry = head_.load(std::memory_order_acquire); entry != nullptr; entry = entry->next) {
      if (entry->name == name && entry->directory == directory) return entry;
    }
    return nullptr;
  }

  enum class Status { kOpen, kBusy, kFailed };

  // Maps the lock file, unless a mapping other than `lost` (one that lost
  // its name) is there already. Unless `may_wait`, gives up with kBusy when
  // another thread of this process is opening one.
  Status Open(const std::string& directory, const char* name, bool may_wait, const LockMapping* lost,
              LockMapping*& mapping, std::string& problem) {
    std::unique_lock<std::mutex> guard(open_mutex_, std::defer_lock);
    if (may_wait) {
      guard.lock();
    } else if (!TryLockBriefly(guard)) {
      return Status::kBusy;
    }
    mapping = Find(directory, name);
    if (mapping != nullptr && mapping != lost) return Status::kOpen;
    Opened opened = OpenLockFile(directory, name);
    if (opened.file == nullptr) {
      problem = std::move(opened.problem);
      return Status::kFailed;
    }
    // The old mapping stays: other threads may still be using it.
    mapping = new LockMapping{directory, name, opened.file, opened.fd, head_.load(std::memory_order_relaxed)};
    head_.store(mapping, std::memory_order_release);
    return Status::kOpen;
  }

 private:
  static bool TryLockBriefly(std::unique_lock<std::mutex>& guard) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
    do {
      if (guard.try_lock()) return true;
      ::sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  std::atomic<LockMapping*> head_{nullptr};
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

bool Earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The lock is held for a few microseconds of file work: a waiter that
// spins that long gets it without the sleep and wake-up, which cost more than
// the work itself. Bounded, so a slow holder still sends waiters to sleep.
constexpr std::chrono::microseconds kSpinFor{30};

// An unlock wakes one sleeper and leaves it to mark that others still
// sleep. If that one dies before it takes the lock while another process
// slipped in, nobody wakes the rest: each sleeper looks again after this
// long. A priority-inheritance mutex would hand the lock over in the kernel
// instead, but measured here it served 46k takers/s against 286k at eight
// processes, since nobody may take a lock that is being handed over.
constexpr std::uint32_t kWaitSliceMs = 20;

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

int LockBefore(pthread_mutex_t* mutex, const timespec& until) {
#if defined(TOLVEXAP_TSAN)
  // ThreadSanitizer does not see clocklock (nor an abandoned timed lock):
  // without being told, it would take every unlock for a misuse.
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
  const int rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &until);
#if defined(TOLVEXAP_TSAN)
  const bool obtained = rc == 0 || rc == EOWNERDEAD;
  __tsan_mutex_post_lock(mutex, obtained ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
  return rc;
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
  for (;;) {
    timespec until = DeadlineAfter(CLOCK_MONOTONIC, kWaitSliceMs);
    const bool last = !Earlier(until, deadline);
    if (last) until = deadline;
    const int rc = LockBefore(mutex, until);
    if (rc != ETIMEDOUT || last) return rc;
  }
}

}  // namespace

std::string LockFilePath(const char* name) { return JoinPath(DataDirectory(), name); }

TMetricsBlock* MappedLockMetrics(const char* name) {
  const std::string& directory = DataDirectory();
  LockMapping* mapping = Registry().Find(directory, name);
  // A file that lost its name no longer holds the figures others see.
  if (mapping == nullptr || LostItsName(*mapping)) {
    LockMapping* opened = nullptr;
    std::string problem;
    if (Registry().Open(directory, name, !MustNotWait(), mapping, opened, problem) == LockRegistry::Status::kOpen) {
      mapping = opened;
    }
  }
  return mapping != nullptr ? &mapping->file->metrics : nullptr;
}

TLockPeek PeekLock(const char* name) {
  TLockPeek peek;
  const std::string& directory = DataDirectory();
  struct stat info {};
  if (::lstat(JoinPath(directory, name).c_str(), &info) != 0 && errno == ENOENT) return peek;
  LockMapping* lost = Registry().Find(directory, name);
  if (lost != nullptr && !LostItsName(*lost)) lost = nullptr;
  LockMapping* mapping = nullptr;
  if (Registry().Open(directory, name, true, lost, mapping, peek.problem) != LockRegistry::Status::kOpen) {
    peek.state = TLockPeek::State::kRefused;
    return peek;
  }
  // glibc's robust mutex: the holder's thread id in the lock word, which the
  // kernel replaces by FUTEX_OWNER_DIED when the holder dies; a mutex given
  // back unrepaired keeps a mark of its own in the owner field.
  constexpr int kNotRecoverable = 0x7ffffffe;
  pthread_mutex_t* mutex = &mapping->file->mutex;
  const auto word = static_cast<unsigned>(__atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE));
  const int owner = __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED);
  if (owner == kNotRecoverable) {
    peek.state = TLockPeek::State::kUnrecoverable;
  } else if ((word & FUTEX_TID_MASK) != 0) {
    peek.state = TLockPeek::State::kHeld;
    peek.holder_thread = static_cast<long>(word & FUTEX_TID_MASK);
  } else if ((word & FUTEX_OWNER_DIED) != 0) {
    peek.state = TLockPeek::State::kAbandoned;
  } else {
    peek.state = TLockPeek::State::kFree;
  }
  return peek;
}

void SetLockYieldRounds(int rounds) { g_yield_rounds.store(std::max(rounds, 0), std::memory_order_relaxed); }

void SetLockMakeHookForTesting(void (*hook)()) { g_make_hook.store(hook, std::memory_order_release); }

TExclusiveLock::TExclusiveLock() : TExclusiveLock(kExclusiveLockName, kExclusiveLockWaitMs) {}

TExclusiveLock::TExclusiveLock(const char* name, std::uint32_t wait_ms) : MutexName(name), WaitMs(wait_ms) {
  Open(false);
}

TExclusiveLock::~TExclusiveLock() {
  Unlock();
  // The mapping stays with the process; only this object's use of it ends.
  MutexHandle = nullptr;
}

void TExclusiveLock::Report(const std::string& what) const {
  ReportError("lock " + LockFilePath(MutexName) + ": " + what);
}

// Outside Lock a failure leaves the object Closed without a word: Lock
// tries again and reports.
bool TExclusiveLock::Open(bool for_lock) {
  const LockMapping* lost = MutexHandle;
  const std::string& directory = DataDirectory();
  if (lost == nullptr) {
    MutexHandle = Registry().Find(directory, MutexName);
    if (MutexHandle != nullptr) return true;
  }
  const bool may_wait = !MustNotWait();
  std::string problem;
  switch (Registry().Open(directory, MutexName, may_wait, lost, MutexHandle, problem)) {
    case LockRegistry::Status::kOpen:
      return true;
    case LockRegistry::Status::kBusy:
      break;
    case LockRegistry::Status::kFailed:
      // A thread that must not wait must not write to a log either: the
      // request runs again where it may, and that run reports.
      if (for_lock && may_wait) Report(problem);
      break;
  }
  MutexHandle = nullptr;
  if (for_lock && !may_wait) throw EWouldWait{};
  return false;
}

bool TExclusiveLock::Lock() {
  if (Held) return true;
  if (MutexHandle != nullptr && LostItsName(*MutexHandle) && !Open(true)) return false;
  if (MutexHandle == nullptr && !Open(true)) return false;
  pthread_mutex_t* mutex = &MutexHandle->file->mutex;
  TMetricsBlock* metrics = &MutexHandle->file->metrics;

  const auto began = std::chrono::steady_clock::now();
  int rc = 0;
  if (MustNotWait()) {
    // The same spin as a waiter's: giving up after 5 us sent more requests
    // to the handler threads and answered none faster.
    rc = SpinForLock(mutex, kSpinFor);
    if (rc != 0 && rc != EOWNERDEAD) throw EWouldWait{};
    // Past the first lock the request has side effects: it may not be run
    // again, so its later locks wait.
    EndMustNotWait();
  } else {
    rc = AcquireWithin(mutex, WaitMs);
  }
  CountLockWait(metrics, std::chrono::steady_clock::now() - began);
  switch (rc) {
    case 0:
      Held = true;
      break;
    case EOWNERDEAD: {
      // The holder died inside its file work: that one update may be lost,
      // but the lock itself is sound again once marked consistent.
      const int repaired = ::pthread_mutex_consistent(mutex);
      Held = true;
      HeldBack = WithErrno("taken over from a holder that died holding it", repaired);
      CountTakeover(metrics);
      break;
    }
    case ETIMEDOUT:
      CountFailure(metrics, TMetricFailure::kLockTimeout);
      Report("not obtained within " + std::to_string(WaitMs) + " ms");
      break;
    case ENOTRECOVERABLE:
      Report("unusable since a dead holder's lock was not repaired");
      break;
    default:
      Report(WithErrno("wait failed", rc));
      break;
  }
  return Held;
}

void TExclusiveLock::Unlock() {
  if (!Held) return;
  ::pthread_mutex_unlock(&MutexHandle->file->mutex);
  Held = false;
  if (!HeldBack.empty()) {
    std::string line = std::move(HeldBack);
    HeldBack.clear();
    Report(line);
  }
}

}  // namespace tolvexap
