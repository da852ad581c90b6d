// TExclusiveLock across threads and real processes, with its lock file in a
// real data directory.
#include "counter/exclusive.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/mustnotwait.h"
#include "counter/counterfile.h"
#include "hostsetup/settings.h"
#include "unit/counting_support.h"

namespace tolvexap {
namespace {

using testing::ChildChannel;
using testing::ErrorCapture;
using testing::ForkedChild;
using testing::RunChildrenAtOnce;
using testing::SharedMemory;
using testing::TempDataDir;
using testing::TestLockName;

constexpr std::uint32_t kLongWaitMs = 20000;
constexpr std::uint32_t kShortWaitMs = 150;

// The file's fixed places, as a reader of its figures will rely on them.
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kSizeAt = 12;
constexpr std::size_t kMutexAt = 64;

// Tries the lock from another thread with its own object; the result of Lock.
bool LockFromOtherThread(const char* name, std::uint32_t wait_ms) {
  bool locked = false;
  std::thread other([&] {
    TExclusiveLock lock(name, wait_ms);
    locked = lock.Lock();
  });
  other.join();
  return locked;
}

// Whether the mutex in the lock file at `path` is free right now, seen
// through a mapping of our own (never through the registry under test).
bool MutexIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  void* memory = ::mmap(nullptr, kLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (memory == MAP_FAILED) return false;
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(memory) + kMutexAt);
  const int rc = ::pthread_mutex_trylock(mutex);
  if (rc == 0) ::pthread_mutex_unlock(mutex);
  ::munmap(memory, kLockFileSize);
  return rc == 0;
}

std::vector<std::string> FileNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ExclusiveLockTest : public ::testing::Test {
 protected:
  TempDataDir dir_;
};

TEST_F(ExclusiveLockTest, LockFileIsMadeInFullInTheDataDirectory) {
  EXPECT_EQ(LockFilePath(kExclusiveLockName), (dir_.Path() / "TExclusiveLockMutex").string());

  TestLockName name("made");
  TExclusiveLock lock(name.c_str(), kShortWaitMs);
  ASSERT_TRUE(lock.IsOpen());
  EXPECT_EQ(LockFilePath(name.c_str()), dir_.File(name.c_str()).string());
  // Only the lock file: its temporary name is gone.
  EXPECT_EQ(FileNames(dir_.Path()), std::vector<std::string>{name.c_str()});

  struct stat info {};
  ASSERT_EQ(::lstat(LockFilePath(name.c_str()).c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_size, static_cast<off_t>(kLockFileSize));

  const std::string bytes = testing::ReadWholeFile(LockFilePath(name.c_str()));
  ASSERT_EQ(bytes.size(), kLockFileSize);
  EXPECT_EQ(bytes.substr(0, 8), "TLVXLOCK");
  std::uint32_t version = 0;
  std::uint32_t size = 0;
  std::memcpy(&version, bytes.data() + kVersionAt, sizeof version);
  std::memcpy(&size, bytes.data() + kSizeAt, sizeof size);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(size, kLockFileSize);
  // The room for figures is zero until they come.
  EXPECT_EQ(bytes.find_first_not_of('\0', 128), std::string::npos);

  // The mutex in the file is the one the lock takes.
  EXPECT_TRUE(MutexIsFree(LockFilePath(name.c_str())));
  ASSERT_TRUE(lock.Lock());
  EXPECT_FALSE(MutexIsFree(LockFilePath(name.c_str())));
  lock.Unlock();
  EXPECT_TRUE(MutexIsFree(LockFilePath(name.c_str())));
}

TEST_F(ExclusiveLockTest, StatesFollowLockUnlockAndDestruction) {
  TestLockName name("states");
  ErrorCapture errors;
  {
    TExclusiveLock lock(name.c_str(), kShortWaitMs);
    EXPECT_TRUE(lock.IsOpen());
    EXPECT_FALSE(lock.IsHeld());

    // Unlock without holding changes nothing.
    lock.Unlock();
    EXPECT_TRUE(lock.IsOpen());
    EXPECT_FALSE(lock.IsHeld());

    // A second Lock returns at once: the mutex is not re-acquired.
    ASSERT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_FALSE(LockFromOtherThread(name.c_str(), kShortWaitMs));

    // One Unlock gives it back.
    lock.Unlock();
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_TRUE(LockFromOtherThread(name.c_str(), kShortWaitMs));

    ASSERT_TRUE(lock.Lock());
  }
  // Destroyed while held: released.
  EXPECT_TRUE(LockFromOtherThread(name.c_str(), kShortWaitMs));
  // Only the other thread's wait was worth a report.
  EXPECT_EQ(errors.Count("not obtained within 150 ms"), 1u);
  EXPECT_EQ(errors.Taken().size(), 1u);
}

// Opening fails, with one line per Lock; once the cause is gone, the next
// Lock opens the lock and takes it.
TEST_F(ExclusiveLockTest, ClosedObjectRetriesOpeningOnLock) {
  struct Case {
    const char* tag;
    void (*spoil)(const std::filesystem::path& file);
    void (*mend)(const std::filesystem::path& file);
    const char* reported;
  };
  const Case cases[] = {
      {"foreign",
       [](const std::filesystem::path& file) {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         const std::string foreign(kLockFileSize, 'x');
         if (fd >= 0 && ::write(fd, foreign.data(), foreign.size()) > 0) ::close(fd);
       },
       [](const std::filesystem::path& file) { std::filesystem::remove(file); }, "refused: not a lock file"},
      {"nodir", [](const std::filesystem::path& file) { std::filesystem::remove_all(file.parent_path()); },
       [](const std::filesystem::path& file) { std::filesystem::create_directory(file.parent_path()); },
       "cannot be opened or created: No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path directory = dir_.File(c.tag);
    std::filesystem::create_directory(directory);
    SetDataDirectory(directory.string());
    TestLockName name(c.tag);
    const std::filesystem::path file = directory / name.c_str();
    c.spoil(file);

    ErrorCapture errors;
    TExclusiveLock lock(name.c_str(), kShortWaitMs);
    EXPECT_FALSE(lock.IsOpen()) << c.tag;
    EXPECT_TRUE(errors.Taken().empty()) << c.tag << ": the constructor leaves reporting to Lock";
    EXPECT_FALSE(lock.Lock()) << c.tag;
    EXPECT_FALSE(lock.Lock()) << c.tag;
    EXPECT_FALSE(lock.IsOpen()) << c.tag;
    EXPECT_EQ(errors.Count(c.reported), 2u) << c.tag;
    EXPECT_EQ(errors.Taken().size(), 2u) << c.tag;

    c.mend(file);
    EXPECT_TRUE(lock.Lock()) << c.tag;
    EXPECT_TRUE(lock.IsOpen()) << c.tag;
    EXPECT_TRUE(lock.IsHeld()) << c.tag;
  }
}

TEST_F(ExclusiveLockTest, WaiterGetsTheLockWhenTheHolderUnlocks) {
  TestLockName name("waiter");
  TExclusiveLock holder(name.c_str(), kLongWaitMs);
  ASSERT_TRUE(holder.Lock());

  std::atomic<bool> waiter_locked{false};
  std::thread waiter([&] {
    TExclusiveLock lock(name.c_str(), kLongWaitMs);
    waiter_locked = lock.Lock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waiter_locked.load());
  holder.Unlock();
  waiter.join();
  EXPECT_TRUE(waiter_locked.load());
}

// `takers` threads take the lock `rounds` times each with their own objects
// and check that no two were ever inside at once.
struct TakersResult {
  int failures = 0;
  int overlaps = 0;
  int guarded = 0;  // only touched under the lock
};
TakersResult RunTakers(const char* name, int takers, int rounds) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  TakersResult result;
  std::vector<std::thread> threads;
  for (int t = 0; t < takers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        TExclusiveLock lock(name, kLongWaitMs);
        if (!lock.Lock()) {
          ++failures;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++result.guarded;
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  result.failures = failures.load();
  result.overlaps = overlaps.load();
  return result;
}

TEST_F(ExclusiveLockTest, ThreadsNeverOverlap) {
  TestLockName name("threads");
  const TakersResult result = RunTakers(name.c_str(), 8, 300);
  EXPECT_EQ(result.failures, 0);
  EXPECT_EQ(result.overlaps, 0);
  EXPECT_EQ(result.guarded, 8 * 300);
}

// What the error sink saw of the lock at the moment of each report.
struct ReportWhileFree {
  static inline std::string path;
  static inline std::atomic<int> reports{0};
  static inline std::atomic<int> while_held{0};
  static void Sink(std::string_view line) {
    if (line.find("died holding it") == std::string_view::npos) return;
    ++reports;
    if (!MutexIsFree(path)) ++while_held;
  }
};

// A holder that dies is taken over; the take-over is reported, but only once
// the lock is free again, by Unlock or by the destructor.
TEST_F(ExclusiveLockTest, HolderThatDiesIsTakenOverAndReportedOnceReleased) {
  for (const bool by_destructor : {false, true}) {
    TestLockName name(by_destructor ? "abandoned-d" : "abandoned-u");
    ForkedChild child([&](const ChildChannel&) {
      TExclusiveLock lock(name.c_str(), kLongWaitMs);
      if (!lock.Lock()) return 1;
      ::_exit(0);  // ends holding the lock
    });
    ASSERT_EQ(child.Wait(), 0);

    ReportWhileFree::path = LockFilePath(name.c_str());
    ReportWhileFree::reports = 0;
    ReportWhileFree::while_held = 0;
    SetErrorSink(&ReportWhileFree::Sink);
    {
      TExclusiveLock lock(name.c_str(), kLongWaitMs);
      ASSERT_TRUE(lock.Lock());
      EXPECT_EQ(ReportWhileFree::reports.load(), 0) << "reported while held";
      if (!by_destructor) {
        lock.Unlock();
        EXPECT_EQ(ReportWhileFree::reports.load(), 1);
        lock.Unlock();  // reported once only
      }
    }
    SetErrorSink(nullptr);
    EXPECT_EQ(ReportWhileFree::reports.load(), 1) << by_destructor;
    EXPECT_EQ(ReportWhileFree::while_held.load(), 0) << by_destructor;

    // Repaired, not merely taken once: it works as usual afterwards.
    ErrorCapture errors;
    EXPECT_TRUE(LockFromOtherThread(name.c_str(), kShortWaitMs));
    EXPECT_TRUE(errors.Taken().empty());
  }
}

TEST_F(ExclusiveLockTest, WaitEndsWithFalseWhileAnotherProcessHolds) {
  TestLockName name("timeout");
  ErrorCapture errors;
  ForkedChild child([&](const ChildChannel& channel) {
    TExclusiveLock lock(name.c_str(), kLongWaitMs);
    if (!lock.Lock()) return 1;
    channel.TellParent();
    channel.WaitForParent();
    return 0;  // the destructor releases
  });
  ASSERT_TRUE(child.WaitForChild());

  TExclusiveLock lock(name.c_str(), kShortWaitMs);
  EXPECT_FALSE(lock.Lock());
  EXPECT_TRUE(lock.IsOpen());
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_EQ(errors.Count("not obtained within 150 ms"), 1u);

  child.TellChild();
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_TRUE(lock.Lock());
}

// Waiters that yield before they sleep (as under httpd) keep the contract:
// more takers than cores never overlap, a long hold is still waited out, and
// the wait limit still ends a wait.
TEST_F(ExclusiveLockTest, YieldingWaitersKeepTheContract) {
  struct YieldRounds {
    YieldRounds() { SetLockYieldRounds(kManyTakersYieldRounds); }
    ~YieldRounds() { SetLockYieldRounds(0); }
  } yielding;
  TestLockName name("yield");

  const int takers = static_cast<int>(std::min(64u, 4 * std::max(1u, std::thread::hardware_concurrency())));
  const TakersResult result = RunTakers(name.c_str(), takers, 50);
  EXPECT_EQ(result.failures, 0);
  EXPECT_EQ(result.overlaps, 0);
  EXPECT_EQ(result.guarded, takers * 50);

  ErrorCapture errors;
  TExclusiveLock holder(name.c_str(), kLongWaitMs);
  ASSERT_TRUE(holder.Lock());
  std::atomic<bool> waited_out{false};
  std::thread waiter([&] {
    TExclusiveLock lock(name.c_str(), kLongWaitMs);
    waited_out = lock.Lock();
  });
  EXPECT_FALSE(LockFromOtherThread(name.c_str(), kShortWaitMs));
  EXPECT_EQ(errors.Count("not obtained within 150 ms"), 1u);
  EXPECT_FALSE(waited_out.load());
  holder.Unlock();
  waiter.join();
  EXPECT_TRUE(waited_out.load());
}

// A lock held by another thread until Release, or until it ends.
class HeldByOtherThread {
 public:
  explicit HeldByOtherThread(const char* name) : holder_([this, name] {
    TExclusiveLock lock(name, kLongWaitMs);
    std::unique_lock<std::mutex> guard(mutex_);
    locked_ = lock.Lock();
    taken_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return released_; });
  }) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return taken_; });
  }
  ~HeldByOtherThread() {
    Release();
    holder_.join();
  }
  HeldByOtherThread(const HeldByOtherThread&) = delete;
  HeldByOtherThread& operator=(const HeldByOtherThread&) = delete;

  bool Locked() const { return locked_; }
  void Release() {
    const std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool taken_ = false;
  bool locked_ = false;
  bool released_ = false;
  std::thread holder_;
};

// Inside a no-wait scope a busy lock raises before the caller has done
// anything, without waiting out the limit; a lock obtained ends the rule,
// so the request's later locks wait.
TEST_F(ExclusiveLockTest, NoWaitScopeRaisesOnABusyLockUntilOneIsObtained) {
  TestLockName counting("nowait");
  TestLockName other("nowait-other");
  ErrorCapture errors;
  {
    HeldByOtherThread held(counting.c_str());
    ASSERT_TRUE(held.Locked());
    const TMustNotWaitScope no_wait;
    TExclusiveLock lock(counting.c_str(), kLongWaitMs);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(UpdateCounter(lock, true, 1), EWouldWait);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLongWaitMs / 4));
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_FALSE(std::filesystem::exists(dir_.File("cntfile"))) << "the counter file was touched";
    // Still in force after a refusal
    EXPECT_THROW(lock.Lock(), EWouldWait);
  }
  EXPECT_TRUE(errors.Taken().empty()) << "a refusal is no failure";

  const TMustNotWaitScope no_wait;
  TExclusiveLock first(counting.c_str(), kShortWaitMs);
  EXPECT_TRUE(first.Lock());
  // The holder releases while this lock waits: obtained, not refused
  std::optional<HeldByOtherThread> held(std::in_place, other.c_str());
  ASSERT_TRUE(held->Locked());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->Release();
  });
  TExclusiveLock second(other.c_str(), kLongWaitMs);
  bool second_locked = false;
  EXPECT_NO_THROW(second_locked = second.Lock());
  EXPECT_TRUE(second_locked);
  releaser.join();
}

// Holds this process's making of a lock file just before it is published,
// until Release.
struct MakingHeld {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool reached = false;
  static inline bool released = false;
  static void Hook() {
    std::unique_lock<std::mutex> guard(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(guard, [] { return released; });
  }
  static void Reset() {
    const std::lock_guard<std::mutex> guard(mutex);
    reached = released = false;
  }
  static bool WaitReached() {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::seconds(20), [] { return reached; });
  }
  static void Release() {
    const std::lock_guard<std::mutex> guard(mutex);
    released = true;
    changed.notify_all();
  }
};

// A thread that must not wait never waits on lock set-up: while another
// thread of the process is making a lock file, a lock not yet mapped raises
// EWouldWait instead (its constructor stays Closed without a word), and one
// already mapped is used at once. A failed opening is not reported there
// either: the run that may wait reports it.
TEST_F(ExclusiveLockTest, NoWaitScopeNeverWaitsOnLockSetUp) {
  TestLockName mapped("setup-mapped");
  TestLockName slow("setup-slow");
  TestLockName fresh("setup-fresh");
  { TExclusiveLock warm(mapped.c_str(), kShortWaitMs); }
  ErrorCapture errors;

  MakingHeld::Reset();
  SetLockMakeHookForTesting(&MakingHeld::Hook);
  std::thread maker([&] { TExclusiveLock lock(slow.c_str(), kShortWaitMs); });
  ASSERT_TRUE(MakingHeld::WaitReached());
  SetLockMakeHookForTesting(nullptr);
  {
    const TMustNotWaitScope no_wait;
    TExclusiveLock lock(fresh.c_str(), kLongWaitMs);
    EXPECT_FALSE(lock.IsOpen());
    EXPECT_THROW(lock.Lock(), EWouldWait);
    EXPECT_TRUE(MustNotWait()) << "a refusal ends nothing";
    TExclusiveLock ready(mapped.c_str(), kLongWaitMs);
    EXPECT_TRUE(ready.IsOpen());
    EXPECT_TRUE(ready.Lock());
  }
  // Where waiting is allowed, the same lock waits for the maker and opens.
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MakingHeld::Release();
  });
  {
    TExclusiveLock lock(fresh.c_str(), kLongWaitMs);
    EXPECT_TRUE(lock.IsOpen());
    EXPECT_TRUE(lock.Lock());
  }
  releaser.join();
  maker.join();
  EXPECT_TRUE(errors.Taken().empty());

  SetDataDirectory(dir_.File("absent").string());
  {
    const TMustNotWaitScope no_wait;
    TExclusiveLock lock(fresh.c_str(), kLongWaitMs);
    EXPECT_THROW(lock.Lock(), EWouldWait);
  }
  EXPECT_TRUE(errors.Taken().empty());
  TExclusiveLock lock(fresh.c_str(), kLongWaitMs);
  EXPECT_FALSE(lock.Lock());
  EXPECT_EQ(errors.Count("cannot be opened or created"), 1u);
}

// Many processes open a lock nobody has made yet at the same moment: they
// all end up with one mutex, and the directory holds the lock file alone.
TEST_F(ExclusiveLockTest, RacingFirstUseByManyProcessesMakesOneMutex) {
  constexpr int kProcesses = 12;
  constexpr int kRounds = 100;
  struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int guarded = 0;
  };
  for (const char* tag : {"race0", "race1", "race2", "race3"}) {
    const std::filesystem::path directory = dir_.File(tag);
    std::filesystem::create_directory(directory);
    SetDataDirectory(directory.string());
    TestLockName name(tag);
    SharedMemory<Shared> shared;
    const std::vector<int> codes = RunChildrenAtOnce(kProcesses, [&](int) {
      for (int i = 0; i < kRounds; ++i) {
        TExclusiveLock lock(name.c_str(), kLongWaitMs);
        if (!lock.Lock()) return 1;
        if (shared->inside.fetch_add(1) != 0) ++shared->overlaps;
        ++shared->guarded;
        shared->inside.fetch_sub(1);
      }
      return 0;
    });
    EXPECT_EQ(codes, std::vector<int>(kProcesses, 0)) << tag;
    EXPECT_EQ(shared->overlaps.load(), 0) << tag;
    EXPECT_EQ(shared->guarded, kProcesses * kRounds) << tag;
    EXPECT_EQ(FileNames(directory), std::vector<std::string>{name.c_str()}) << tag;
  }
}

// The lock file is removed (an operator clearing the directory) or replaced
// while processes have it mapped: each follows the name to the file that is
// there now, within a clock tick, so the processes still exclude each
// other.
TEST_F(ExclusiveLockTest, LockFileRemovedOrReplacedWhileMappedIsFollowed) {
  for (const bool replaced : {false, true}) {
    TestLockName name(replaced ? "replaced" : "removed");
    const std::string path = LockFilePath(name.c_str());
    {
      TExclusiveLock lock(name.c_str(), kShortWaitMs);
      ASSERT_TRUE(lock.Lock());
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    if (replaced) {
      const std::string copy = path + ".copy";
      std::filesystem::copy_file(path, copy);
      std::filesystem::rename(copy, path);
    } else {
      std::filesystem::remove(path);
    }
    // Each process looks at the name at most once a clock tick (1-10 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ForkedChild holder([&](const ChildChannel& channel) {
      TExclusiveLock lock(name.c_str(), kLongWaitMs);
      if (!lock.Lock()) return 1;
      channel.TellParent();
      channel.WaitForParent();
      return 0;
    });
    ASSERT_TRUE(holder.WaitForChild());
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, before.st_ino);

    ErrorCapture errors;
    TExclusiveLock lock(name.c_str(), kShortWaitMs);
    EXPECT_FALSE(lock.Lock()) << (replaced ? "replaced" : "removed") << ": took the mutex nobody else uses";
    EXPECT_EQ(errors.Count("not obtained"), 1u);
    holder.TellChild();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_TRUE(lock.Lock());
    EXPECT_FALSE(MutexIsFree(path));
  }
}

// A process stopped (or killed) while making the lock file holds nobody up:
// the others make their own and lock at once. Continued, it loses the race
// to publish, drops its file and uses the published one, so the two still
// exclude each other.
TEST_F(ExclusiveLockTest, MakerStoppedBeforePublishingHoldsNobodyUp) {
  for (const bool killed : {false, true}) {
    TestLockName name(killed ? "maker-killed" : "maker-stopped");
    const std::filesystem::path directory = dir_.File(name.c_str()).string() + ".d";
    std::filesystem::create_directory(directory);
    SetDataDirectory(directory.string());
    ForkedChild maker([&](const ChildChannel& channel) {
      SetLockMakeHookForTesting([] { ::raise(SIGSTOP); });
      TExclusiveLock lock(name.c_str(), kShortWaitMs);
      SetLockMakeHookForTesting(nullptr);
      if (!lock.IsOpen()) return 1;
      // The parent holds the lock now.
      if (lock.Lock()) return 2;
      channel.TellParent();
      channel.WaitForParent();
      return lock.Lock() ? 0 : 3;
    });
    ASSERT_TRUE(maker.WaitUntilStopped());
    if (killed) {
      ::kill(maker.Pid(), SIGKILL);
      EXPECT_EQ(maker.Wait(), 128 + SIGKILL);
    }

    ErrorCapture errors;
    const auto start = std::chrono::steady_clock::now();
    TExclusiveLock lock(name.c_str(), kLongWaitMs);
    ASSERT_TRUE(lock.IsOpen());
    ASSERT_TRUE(lock.Lock());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "waited for the maker";
    if (killed) {
      // A dead maker's half-made file is only a stray temporary name.
      EXPECT_EQ(FileNames(directory).size(), 2u);
      continue;
    }
    ::kill(maker.Pid(), SIGCONT);
    ASSERT_TRUE(maker.WaitForChild());
    lock.Unlock();
    maker.TellChild();
    EXPECT_EQ(maker.Wait(), 0);
    EXPECT_EQ(FileNames(directory), std::vector<std::string>{name.c_str()});
    EXPECT_TRUE(errors.Taken().empty());
  }
}

}  // namespace
}  // namespace tolvexap
