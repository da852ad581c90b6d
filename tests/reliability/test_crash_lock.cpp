// Processes waiting for the lock, as well as holding it, are SIGKILLed at
// the worst moments. Whoever dies, every other waiter must get the lock soon
// after it is free: none may sleep on to its wait limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "classlib/hostlog.h"
#include "counter/exclusive.h"
#include "soak.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace tolvexap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWaitMs = 5000;  // far above any honest wait here
constexpr auto kFarBelowASecond = 500ms;

// CLOCK_MONOTONIC is one clock for every process of the machine.
std::int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// True once `pid` sleeps in a futex wait, as a waiter for the lock does.
bool WaitUntilAsleepOnFutex(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string futex = std::to_string(SYS_futex) + " ";
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (line.rfind(futex, 0) == 0) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

// A forked child running `body`, killed and reaped by its owner at the end.
using Child = testing::ForkedChild;

// Waits (bounded) until `flag` is set by another process.
bool AwaitFlag(const std::atomic<int>& flag, int value = 1) {
  const auto until = Clock::now() + 10s;
  while (flag.load() != value) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

// The unlock wakes the first waiter; the unlocking process takes the lock
// straight back and kills that waiter, mostly before it has run, then
// unlocks again.
// The lock is free, the second waiter sleeps on: it must look again soon.
TEST(LockCrashReliability, WokenWaiterKilledBeforeTakingTheLockStrandsNobody) {
  struct Round {
    std::atomic<int> held{0};       // 1: the holder has it; 2: has it back
    std::atomic<int> go{0};         // set by the parent, step by step
    std::atomic<int> first_got{0};  // the first waiter took the lock after all
    std::atomic<pid_t> first_pid{0};
    std::atomic<std::int64_t> released_at{0};
    std::atomic<std::int64_t> second_got_at{0};  // -1: gave up
  };
  testing::TempDataDir dir;
  constexpr int kRounds = 10;
  int stranded_rounds = 0;
  std::chrono::nanoseconds longest{};
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = testing::UniqueLockName("strand") + "." + std::to_string(round);
    testing::SharedMemory<Round> memory;
    Round* shared = memory.get();

    Child holder([&] {
      TExclusiveLock lock(name.c_str(), kWaitMs);
      if (!lock.Lock()) return 1;
      shared->held = 1;
      if (!AwaitFlag(shared->go, 1)) return 2;
      lock.Unlock();
      if (!lock.Lock()) return 3;  // spins: back before the woken waiter runs
      ::kill(shared->first_pid.load(), SIGKILL);
      shared->held = 2;
      if (!AwaitFlag(shared->go, 2)) return 4;
      shared->released_at = NowNs();
      lock.Unlock();
      return 0;
    });
    ASSERT_TRUE(AwaitFlag(shared->held, 1));
    Child first([&] {
      TExclusiveLock lock(name.c_str(), kWaitMs);
      if (lock.Lock()) shared->first_got = 1;
      return 0;
    });
    ASSERT_TRUE(WaitUntilAsleepOnFutex(first.Pid()));
    Child second([&] {
      TExclusiveLock lock(name.c_str(), kWaitMs);
      shared->second_got_at = lock.Lock() ? NowNs() : -1;
      return 0;
    });
    ASSERT_TRUE(WaitUntilAsleepOnFutex(second.Pid()));

    shared->first_pid = first.Pid();
    shared->go = 1;
    ASSERT_TRUE(AwaitFlag(shared->held, 2));
    first.Wait();
    if (shared->first_got.load() == 0) ++stranded_rounds;
    shared->go = 2;
    EXPECT_EQ(holder.Wait(), 0) << round;
    EXPECT_EQ(second.Wait(), 0) << round;
    const std::int64_t got = shared->second_got_at.load();
    ASSERT_GT(got, 0) << "round " << round << ": the second waiter never got the lock";
    const std::chrono::nanoseconds stall(got - shared->released_at.load());
    longest = std::max(longest, stall);
    EXPECT_LT(stall, kFarBelowASecond) << "round " << round;
  }
  std::printf("rounds %d, woken waiter killed before it took the lock %d, longest stall %.1f ms\n", kRounds,
              stranded_rounds, std::chrono::duration<double, std::milli>(longest).count());
  EXPECT_GT(stranded_rounds, 0) << "the death before the take never happened: nothing was shown";
}

// Children take the lock over and over, holding it a little; the parent
// kills one at a time and starts another: by turns a holder, a waiter at a
// random moment, and the longest waiter (the one an unlock wakes) right as
// the lock is released. No wait may time out and no waiter may wait long,
// whoever died.
TEST(LockCrashReliability, KilledWaitersAndHoldersNeverStallTheOthers) {
  constexpr int kChildren = 4;
  enum State : int { kOutside = 0, kWaiting = 1, kHolding = 2 };
  struct Shared {
    std::atomic<int> state[kChildren];
    std::atomic<std::int64_t> waiting_since[kChildren];
    std::atomic<std::uint64_t> acquired{0};
    std::atomic<std::uint64_t> released{0};
    std::atomic<std::int64_t> longest_wait_ns{0};
    std::atomic<std::uint64_t> timeouts{0};
    std::atomic<std::uint64_t> other_errors{0};
    char first_error[256]{};
  };
  static Shared* shared = nullptr;
  testing::SharedMemory<Shared> memory;
  shared = memory.get();
  testing::TempDataDir dir;
  const std::string name = testing::UniqueLockName("killwaiters");

  auto child_loop = [&](int slot) {
    SetErrorSink([](std::string_view line) {
      if (line.find("died holding it") != std::string_view::npos) return;
      if (line.find("not obtained") != std::string_view::npos) shared->timeouts.fetch_add(1);
      if (shared->other_errors.fetch_add(1) == 0) {
        std::memcpy(shared->first_error, line.data(), std::min(line.size(), sizeof shared->first_error - 1));
      }
    });
    std::minstd_rand random(static_cast<unsigned>(::getpid()));
    for (;;) {
      const std::int64_t start = NowNs();
      shared->waiting_since[slot] = start;
      shared->state[slot] = kWaiting;
      TExclusiveLock lock(name.c_str(), kWaitMs);
      const bool locked = lock.Lock();
      const std::int64_t waited = NowNs() - start;
      std::int64_t longest = shared->longest_wait_ns.load();
      while (waited > longest && !shared->longest_wait_ns.compare_exchange_weak(longest, waited)) {
      }
      if (!locked) continue;
      shared->state[slot] = kHolding;
      shared->acquired.fetch_add(1);
      const auto until = Clock::now() + std::chrono::microseconds(50 + random() % 250);
      while (Clock::now() < until) {
      }
      lock.Unlock();
      shared->released.fetch_add(1);
      shared->state[slot] = kOutside;
      // Often straight back, so that it slips in before a woken waiter.
      if (random() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
    return 0;
  };

  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) children.push_back(std::make_unique<Child>([&, i] { return child_loop(i); }));

  // The child in `wanted` state: the one waiting longest, or any.
  const auto pick = [&](int wanted, bool longest_waiting) {
    int victim = -1;
    for (int slot = 0; slot < kChildren; ++slot) {
      if (shared->state[slot].load() != wanted) continue;
      if (victim < 0 || (longest_waiting && shared->waiting_since[slot].load() < shared->waiting_since[victim].load())) {
        victim = slot;
      }
    }
    return victim;
  };

  std::mt19937 random(4242);
  const double seconds = reliability::SoakSeconds(4.0);
  const int max_kills = seconds <= 4.0 ? 450 : 1000000;
  int kills = 0;
  int waiter_kills = 0;
  Clock::duration longest_stall{};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && kills < max_kills) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    int victim = -1;
    switch (kills % 3) {
      case 0:
        victim = pick(kHolding, false);
        break;
      case 1:
        victim = pick(kWaiting, false);
        break;
      default: {
        // At the next release, at once.
        const std::uint64_t released = shared->released.load();
        const auto until = Clock::now() + 50ms;
        while (shared->released.load() == released && Clock::now() < until) {
        }
        victim = pick(kWaiting, true);
        break;
      }
    }
    if (victim < 0) victim = static_cast<int>(random() % kChildren);
    if (shared->state[victim].load() == kWaiting) ++waiter_kills;
    ::kill(children[victim]->Pid(), SIGKILL);
    children[victim]->Wait();
    ++kills;
    const std::uint64_t before = shared->acquired.load();
    const auto killed_at = Clock::now();
    shared->state[victim] = kOutside;
    children[victim] = std::make_unique<Child>([&, victim] { return child_loop(victim); });
    while (shared->acquired.load() == before && Clock::now() - killed_at < 2 * std::chrono::milliseconds(kWaitMs)) {
      std::this_thread::sleep_for(50us);
    }
    longest_stall = std::max(longest_stall, Clock::now() - killed_at);
  }
  children.clear();

  const auto longest_wait = std::chrono::nanoseconds(shared->longest_wait_ns.load());
  std::printf("kills %d (%d of waiters), lock taken %llu times, longest wait %.1f ms, longest stall after a kill %.1f ms\n",
              kills, waiter_kills, static_cast<unsigned long long>(shared->acquired.load()),
              std::chrono::duration<double, std::milli>(longest_wait).count(),
              std::chrono::duration<double, std::milli>(longest_stall).count());
  EXPECT_GT(waiter_kills, kills / 3) << "too few waiters were killed to show anything";
  EXPECT_EQ(shared->timeouts.load(), 0u);
  EXPECT_EQ(shared->other_errors.load(), 0u) << shared->first_error;
  EXPECT_LT(longest_wait, kFarBelowASecond);
  EXPECT_LT(longest_stall, kFarBelowASecond);
}

}  // namespace
}  // namespace tolvexap
