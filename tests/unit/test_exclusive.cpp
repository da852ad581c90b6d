// TExclusiveLock across threads and real processes.
#include "counter/exclusive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "counter/counterfile.h"
#include "counter/startup.h"
#include "web/mustnotwait.h"
#include "unit/counting_support.h"

namespace tolvexap {
namespace {

using testing::ChildChannel;
using testing::ErrorCapture;
using testing::ForkedChild;
using testing::RunChildrenAtOnce;
using testing::SharedMemory;
using testing::TestLockName;

constexpr std::uint32_t kLongWaitMs = 20000;
constexpr std::uint32_t kShortWaitMs = 150;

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

TEST(ExclusiveLock, SharedObjectIsNamedPerUserAndOwnerOnly) {
  EXPECT_EQ(SharedLockObjectName(kExclusiveLockName), "/TExclusiveLockMutex." + std::to_string(::geteuid()));

  TestLockName name("mode");
  TExclusiveLock lock(name.c_str(), kShortWaitMs);
  ASSERT_TRUE(lock.IsOpen());
  const int fd = ::shm_open(SharedLockObjectName(name.c_str()).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  ::close(fd);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ExclusiveLock, StatesFollowLockUnlockAndDestruction) {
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

TEST(ExclusiveLock, ClosedObjectRetriesOpeningOnLock) {
  TestLockName name("closed");
  ErrorCapture errors;
  // An object of a foreign layout under our name: opening fails.
  const std::string system_name = SharedLockObjectName(name.c_str());
  const int fd = ::shm_open(system_name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  const std::uint64_t foreign = 0x0123456789ABCDEFull;
  ASSERT_EQ(::pwrite(fd, &foreign, sizeof(foreign), 0), static_cast<ssize_t>(sizeof(foreign)));

  TExclusiveLock lock(name.c_str(), kShortWaitMs);
  EXPECT_FALSE(lock.IsOpen());
  EXPECT_FALSE(lock.Lock());
  EXPECT_FALSE(lock.IsOpen());
  EXPECT_EQ(errors.Count("cannot be opened"), 1u);

  // Once the object is usable again, the next Lock opens it and locks.
  const std::uint64_t fresh = 0;
  ASSERT_EQ(::pwrite(fd, &fresh, sizeof(fresh), 0), static_cast<ssize_t>(sizeof(fresh)));
  ::close(fd);
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.IsOpen());
  EXPECT_TRUE(lock.IsHeld());
}

TEST(ExclusiveLock, WaiterGetsTheLockWhenTheHolderUnlocks) {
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

TEST(ExclusiveLock, ThreadsNeverOverlap) {
  TestLockName name("threads");
  const TakersResult result = RunTakers(name.c_str(), 8, 300);
  EXPECT_EQ(result.failures, 0);
  EXPECT_EQ(result.overlaps, 0);
  EXPECT_EQ(result.guarded, 8 * 300);
}

TEST(ExclusiveLock, HolderThatDiesIsTakenOverAndReported) {
  TestLockName name("abandoned");
  ErrorCapture errors;
  ForkedChild child([&](const ChildChannel&) {
    TExclusiveLock lock(name.c_str(), kLongWaitMs);
    if (!lock.Lock()) return 1;
    ::_exit(0);  // ends holding the lock
  });
  ASSERT_EQ(child.Wait(), 0);

  TExclusiveLock lock(name.c_str(), kLongWaitMs);
  ASSERT_TRUE(lock.Lock());
  EXPECT_EQ(errors.Count("died holding it"), 1u);
  lock.Unlock();
  // Repaired, not merely taken once: it works as usual afterwards.
  EXPECT_TRUE(LockFromOtherThread(name.c_str(), kShortWaitMs));
  EXPECT_EQ(errors.Taken().size(), 1u);
}

TEST(ExclusiveLock, WaitEndsWithFalseWhileAnotherProcessHolds) {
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
TEST(ExclusiveLock, YieldingWaitersKeepTheContract) {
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
TEST(ExclusiveLock, NoWaitScopeRaisesOnABusyLockUntilOneIsObtained) {
  TestLockName counting("nowait");
  TestLockName other("nowait-other");
  testing::TempDataDir dir;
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
    EXPECT_FALSE(std::filesystem::exists(dir.File("cntfile"))) << "the counter file was touched";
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

// Many processes open a lock nobody has made yet at the same moment: they
// must all end up with one mutex.
TEST(ExclusiveLock, RacingFirstUseByManyProcessesMakesOneMutex) {
  constexpr int kProcesses = 12;
  constexpr int kRounds = 100;
  struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int guarded = 0;
  };
  const char* tags[] = {"race0", "race1", "race2", "race3"};
  for (const char* tag : tags) {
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
  }
}

// A process that claimed a fresh lock object for set-up and then ended, or
// stood still, before finishing: others take the set-up over.
TEST(ExclusiveLock, CreatorStoppedHalfWayDoesNotWedgeTheLock) {
  struct Case {
    const char* tag;
    void (*hook)();
    bool stops;  // stands still, alive, rather than ending
  };
  const Case cases[] = {
      {"initdies", [] { ::_exit(0); }, false},
      {"initstops", [] { ::raise(SIGSTOP); }, true},
  };
  for (const Case& c : cases) {
    TestLockName name(c.tag);
    ForkedChild creator([&](const ChildChannel&) {
      SetLockInitHookForTesting(c.hook);
      TExclusiveLock lock(name.c_str(), kLongWaitMs);
      return 1;  // the hook never lets the set-up finish
    });
    if (c.stops) {
      ASSERT_TRUE(creator.WaitUntilStopped()) << c.tag;
    } else {
      ASSERT_EQ(creator.Wait(), 0) << c.tag;
    }

    TExclusiveLock lock(name.c_str(), kLongWaitMs);
    EXPECT_TRUE(lock.IsOpen()) << c.tag;
    ASSERT_TRUE(lock.Lock()) << c.tag;
    // The mutex set up by the taker is the one other processes see.
    ForkedChild other([&](const ChildChannel&) {
      TExclusiveLock other_lock(name.c_str(), kShortWaitMs);
      return other_lock.Lock() ? 1 : 0;
    });
    EXPECT_EQ(other.Wait(), 0) << c.tag;
  }
}

}  // namespace
}  // namespace tolvexap
