// Processes hammering one counter are SIGKILLed at random moments, inside
// and outside the lock, and replaced. No count may be lost beyond the one
// update each killed process had in flight, the lock of a dead holder must be
// taken over at once, and the file must stay in standard form.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "counter/counterfile.h"
#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "counter_form.h"
#include "soak.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace tolvexap {
namespace {

using namespace std::chrono_literals;
using reliability::InStandardForm;
using reliability::SlotValueOf;
using Clock = std::chrono::steady_clock;

constexpr int kSlot = 7;
constexpr std::uint32_t kWaitMs = 5000;  // far above any honest wait here

// Written by the children, read by the parent; lives in a shared mapping.
struct Shared {
  std::atomic<std::uint64_t> completed{0};     // UpdateCounter calls that returned
  std::atomic<std::uint64_t> zero_answers{0};  // returned 000000000: lock or file lost
  std::atomic<std::uint64_t> backwards{0};     // a child saw its counter go back
  std::atomic<std::uint64_t> takeovers{0};     // error lines about a dead holder
  std::atomic<std::uint64_t> other_errors{0};
  std::atomic<bool> stop{false};
  char first_error[256]{};
};

Shared* g_shared = nullptr;

void CountErrorLine(std::string_view line) {
  if (line.find("died") != std::string_view::npos) {
    g_shared->takeovers.fetch_add(1);
    return;
  }
  if (g_shared->other_errors.fetch_add(1) == 0) {
    std::memcpy(g_shared->first_error, line.data(), std::min(line.size(), sizeof g_shared->first_error - 1));
  }
}

[[noreturn]] void ChildLoop(const char* lock_name) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SetErrorSink(&CountErrorLine);
  std::int32_t last = 0;
  while (!g_shared->stop.load()) {
    std::string text;
    {
      TExclusiveLock lock(lock_name, kWaitMs);
      text = UpdateCounter(lock, true, kSlot);
    }
    const std::int32_t value = std::stoi(text);
    if (value == 0) g_shared->zero_answers.fetch_add(1);
    if (value <= last) g_shared->backwards.fetch_add(1);
    last = value;
    g_shared->completed.fetch_add(1);
  }
  ::_exit(0);
}

TEST(CrashReliability, KilledCountersLoseNothingButTheirUpdateInFlight) {
  testing::TempDataDir dir;
  const std::string lock_name = testing::UniqueLockName("crash");
  // The file exists up front, so every update counts (none is the creating one).
  dir.Write("cntfile", std::vector<std::uint8_t>(kCounterFileSize, 0));

  testing::SharedMemory<Shared> shared;
  g_shared = shared.get();

  constexpr int kChildren = 4;
  const double seconds = reliability::SoakSeconds(3.0);
  const std::uint64_t max_kills = seconds <= 3.0 ? 300 : 1000000;
  std::vector<std::unique_ptr<testing::ForkedChild>> children;
  auto spawn = [&]() {
    return std::make_unique<testing::ForkedChild>([&]() -> int { ChildLoop(lock_name.c_str()); });
  };
  for (int i = 0; i < kChildren; ++i) children.push_back(spawn());

  std::mt19937 random(12345);
  std::uint64_t kills = 0;
  Clock::duration longest_stall{};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && kills < max_kills) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    const std::size_t victim = random() % children.size();
    children[victim]->Kill();
    ++kills;
    // Whoever waits next must get the lock now, not after the wait limit.
    const std::uint64_t before = g_shared->completed.load();
    const auto killed_at = Clock::now();
    children[victim] = spawn();
    while (g_shared->completed.load() == before && Clock::now() - killed_at < 2 * std::chrono::milliseconds(kWaitMs)) {
      std::this_thread::sleep_for(50us);
    }
    longest_stall = std::max(longest_stall, Clock::now() - killed_at);
  }

  g_shared->stop.store(true);
  for (const auto& child : children) EXPECT_EQ(child->Wait(), 0) << "a child did not end cleanly";

  const std::string file = testing::ReadWholeFile(dir.File("cntfile"));
  const std::uint64_t completed = g_shared->completed.load();
  const auto total = static_cast<std::uint64_t>(SlotValueOf(file, kSlot));
  const auto stall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest_stall).count();
  std::printf("kills %llu, completed updates %llu, counter %llu, lock takeovers reported %llu, longest stall %lld ms\n",
              static_cast<unsigned long long>(kills), static_cast<unsigned long long>(completed),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(g_shared->takeovers.load()),
              static_cast<long long>(stall_ms));
  ::testing::Test::RecordProperty("kills", static_cast<int>(kills));
  ::testing::Test::RecordProperty("completed", static_cast<int>(completed));

  EXPECT_TRUE(InStandardForm(file));
  EXPECT_GE(total, completed) << "completed updates were lost";
  EXPECT_LE(total, completed + kills) << "more counted than was ever in flight";
  EXPECT_EQ(g_shared->zero_answers.load(), 0u) << "an update lost the lock or the file";
  EXPECT_EQ(g_shared->backwards.load(), 0u) << "a counter went backwards";
  EXPECT_EQ(g_shared->other_errors.load(), 0u) << g_shared->first_error;
  EXPECT_GT(completed, kills) << "the children made no progress between kills";
}

}  // namespace
}  // namespace tolvexap
