// The machine-wide figures in a real lock file, added to by real processes.
#include "counter/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "counter/exclusive.h"
#include "unit/counting_support.h"

namespace tolvexap {
namespace {

using testing::ErrorCapture;
using testing::ForkedChild;
using testing::RunChildrenAtOnce;
using testing::TempDataDir;
using testing::TestLockName;

constexpr int kChildren = 8;
constexpr int kPerChild = 2000;
// Every acquisition counts as one wait, contended or not, so 8 children with 200 locks each must
// give exactly 1600.
constexpr int kLocksPerChild = 200;

// Reads the word with pread instead of through the mapping, so the check sees what another program
// reading the file would see. Any failure gives all ones, which differs from the figures expected
// here; a zero could pass for a real count.
std::uint64_t WordInFile(const std::string& path, std::size_t offset) {
  std::uint64_t word = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ~std::uint64_t{0};
  const ssize_t got = ::pread(fd, &word, sizeof word, static_cast<off_t>(offset));
  ::close(fd);
  // A read error gives -1, which turns into a huge unsigned number in this comparison and so
  // counts as a failure, like a short read.
  return got == sizeof word ? word : ~std::uint64_t{0};
}

TEST(MetricsBlock, ProcessesAddUpExactly) {
  TempDataDir dir;
  TestLockName name("metrics");
  // Each child maps the block for itself, and the totals come out exact only if no increment is
  // lost between processes. A child reports through its exit code, since a failed expectation
  // inside it would not reach the parent's test result.
  const std::vector<int> codes = RunChildrenAtOnce(kChildren, [&](int index) {
    TMetricsBlock* block = MappedLockMetrics(name.c_str());
    if (block == nullptr) return 1;
    for (int i = 0; i < kPerChild; ++i) {
      // With eight children and six actions, children 0 and 6 share action 0 and children 1 and 7
      // share action 1. That makes 4000 requests for each of those two and 2000 for each of the
      // other four, 16000 in all.
      CountRequest(block, static_cast<TMetricAction>(index % static_cast<int>(kActionCount)));
      CountRefusal(block, TMetricRefusal::k503);
      // Taken and given back come in pairs, so the gauge must end at 0 however the processes
      // interleave.
      CountHandlerTaken(block);
      CountHandlerGivenBack(block);
    }
    for (int i = 0; i < kLocksPerChild; ++i) {
      TExclusiveLock lock(name.c_str(), 20000);
      if (!lock.Lock()) return 2;
    }
    return 0;
  });
  // Stops here if a child gave up early, as the totals below would then be short for a reason of
  // their own.
  for (int code : codes) ASSERT_EQ(code, 0);

  const MetricsSnapshot seen = ReadMetrics(MappedLockMetrics(name.c_str()));
  std::uint64_t requests = 0;
  for (std::size_t action = 0; action < kActionCount; ++action) {
    // Children 0..7 over six actions: the first two actions get two children.
    const std::uint64_t children = action < kChildren % kActionCount ? 2 : 1;
    EXPECT_EQ(seen.requests[action], children * kPerChild) << "action " << action;
    requests += seen.requests[action];
  }
  EXPECT_EQ(requests, std::uint64_t{kChildren} * kPerChild);
  EXPECT_EQ(seen.refusals[static_cast<std::size_t>(TMetricRefusal::k503)], std::uint64_t{kChildren} * kPerChild);
  EXPECT_EQ(seen.handlers_in_use, 0);
  EXPECT_EQ(seen.lock_wait_count, std::uint64_t{kChildren} * kLocksPerChild);
  std::uint64_t in_buckets = 0;
  for (std::uint64_t bucket : seen.lock_wait_buckets) in_buckets += bucket;
  // In the block each wait lies in exactly one bucket; the running totals are made only when the
  // figures are formatted.
  EXPECT_EQ(in_buckets, seen.lock_wait_count);

  // The figures sit where a reader of the file finds them.
  const std::string path = LockFilePath(name.c_str());
  EXPECT_EQ(WordInFile(path, kMetricsOffset + offsetof(TMetricsBlock, requests)), seen.requests[0]);
  EXPECT_EQ(WordInFile(path, kMetricsOffset + offsetof(TMetricsBlock, lock_wait_count)), seen.lock_wait_count);
  // On a little-endian machine the version is the 32-bit word at offset 8 and the file size the
  // one at offset 12, so one 64-bit read has the version in its low half and 4096 in its high
  // half.
  EXPECT_EQ(WordInFile(path, 8), 1u | (std::uint64_t{kLockFileSize} << 32)) << "layout version 1, 4096 bytes";
}

TEST(MetricsBlock, TakeoverAndTimeoutAreCounted) {
  TempDataDir dir;
  TestLockName name("metrics-faults");
  const ErrorCapture errors;
  {
    // Dies holding the lock.
    ForkedChild holder([&](const testing::ChildChannel&) {
      // The _exit below skips destructors, so this object never releases the lock and the next
      // process to ask has to take it over.
      TExclusiveLock lock(name.c_str(), 1000);
      if (!lock.Lock()) return 1;
      ::_exit(0);
    });
    ASSERT_EQ(holder.Wait(), 0);
  }
  {
    // The scope ends before the second child starts, so that child finds the lock free and no
    // further takeover is counted.
    TExclusiveLock lock(name.c_str(), 1000);
    ASSERT_TRUE(lock.Lock());
  }
  const MetricsSnapshot after_takeover = ReadMetrics(MappedLockMetrics(name.c_str()));
  EXPECT_EQ(after_takeover.takeovers, 1u);

  // Holds the lock while this process waits 50 ms for it in vain.
  ForkedChild holder([&](const testing::ChildChannel& channel) {
    TExclusiveLock lock(name.c_str(), 1000);
    // The parent is told only once the lock is held; otherwise its 50 ms attempt could win the
    // lock.
    if (!lock.Lock() || !channel.TellParent()) return 1;
    channel.WaitForParent();
    return 0;
  });
  ASSERT_TRUE(holder.WaitForChild());
  {
    TExclusiveLock lock(name.c_str(), 50);
    EXPECT_FALSE(lock.Lock());
  }
  // Must come after the failed attempt, and before Wait, which would otherwise wait for a child
  // that is itself waiting.
  holder.TellChild();
  EXPECT_EQ(holder.Wait(), 0);
  const MetricsSnapshot seen = ReadMetrics(MappedLockMetrics(name.c_str()));
  EXPECT_EQ(seen.failures[static_cast<std::size_t>(TMetricFailure::kLockTimeout)], 1u);
  // Timing out against a holder that is still alive is a failure, not a takeover, so this figure
  // stays at 1.
  EXPECT_EQ(seen.takeovers, 1u);
  // The vain wait lies in the bucket up to 0.1 s (or above, on a slow machine).
  std::uint64_t from_100ms = seen.lock_wait_buckets[3] + seen.lock_wait_buckets[4] + seen.lock_wait_buckets[5] +
                             seen.lock_wait_buckets[6];
  EXPECT_GE(from_100ms, 1u);
  // 50'000'000 ns is the 50 ms time-out. It is a lower bound only, as the waits of the successful
  // locks go into the same sum.
  EXPECT_GE(seen.lock_wait_sum_ns, 50'000'000u);
}

// Callers may pass on a null mapping unchecked: counting does nothing, and reading gives a
// snapshot of zeros.
TEST(MetricsBlock, NullBlockCountsNothing) {
  CountRequest(nullptr, TMetricAction::kText);
  CountLockWait(nullptr, std::chrono::seconds(1));
  CountHandlerGivenBack(nullptr);
  const MetricsSnapshot seen = ReadMetrics(nullptr);
  EXPECT_EQ(seen.requests[1], 0u);
  EXPECT_EQ(seen.lock_wait_count, 0u);
}

TEST(MetricsFormat, HistogramIsCumulativeAndSumInSeconds) {
  MetricsSnapshot s;
  // The running totals are 3, 3, 5, 5, 5, 6 and 10, so the last one, +Inf, must equal the count
  // line.
  s.lock_wait_buckets = {3, 0, 2, 0, 0, 1, 4};
  // Twelve seconds and 123 ns: the output has to keep all nine decimals, where a stream's default
  // of six significant digits would print 12.
  s.lock_wait_sum_ns = 12'000'000'123;
  s.handlers_in_use = -1;
  s.requests[5] = 7;
  const std::string text = FormatPrometheus(s);
  const char* expected[] = {
      "# TYPE tolvexap_lock_wait_seconds histogram\n",
      "tolvexap_lock_wait_seconds_bucket{le=\"0.0001\"} 3\n",
      "tolvexap_lock_wait_seconds_bucket{le=\"0.001\"} 3\n",
      "tolvexap_lock_wait_seconds_bucket{le=\"0.01\"} 5\n",
      "tolvexap_lock_wait_seconds_bucket{le=\"10\"} 6\n",
      "tolvexap_lock_wait_seconds_bucket{le=\"+Inf\"} 10\n",
      "tolvexap_lock_wait_seconds_sum 12.000000123\n",
      "tolvexap_lock_wait_seconds_count 10\n",
      "tolvexap_requests_total{action=\"svg\"} 7\n",
      "tolvexap_handlers_in_use -1\n",
  };
  for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
  // The Prometheus text format requires the last line to end in a line feed.
  EXPECT_EQ(text.back(), '\n');
}

TEST(MetricsFormat, TheStoresFiguresAndItsLastOutcome) {
  MetricsSnapshot s;
  s.spooled = 5;
  s.spool_lost = 2;
  s.replayed = 4;
  s.spool_dropped = 1;
  s.spool_bytes = 4096;
  const char* always[] = {
      "tolvexap_store_failures_total{outcome=\"spooled\"} 5\n", "tolvexap_store_failures_total{outcome=\"lost\"} 2\n",
      "tolvexap_spool_replayed_total 4\n", "tolvexap_spool_dropped_total 1\n", "tolvexap_spool_bytes 4096\n",
      "tolvexap_store_last_failure_timestamp_seconds 0\n"};
  const std::string never_called = FormatPrometheus(s);
  for (const char* line : always) EXPECT_NE(never_called.find(line), std::string::npos) << line;
  // No outcome yet, nor one a former layout's time in the word would fake.
  for (const std::uint64_t unknown : {std::uint64_t{0}, std::uint64_t{1766000000}}) {
    // The gauge is left out unless the word is exactly kStoreUp or kStoreDown, so a scrape shows
    // no value instead of a wrong one.
    s.store_state = unknown;
    EXPECT_EQ(FormatPrometheus(s).find("store_up"), std::string::npos) << unknown;
  }
  s.store_state = kStoreUp;
  EXPECT_NE(FormatPrometheus(s).find("tolvexap_store_up 1\n"), std::string::npos);
  s.store_state = kStoreDown;
  s.store_failed_at = 1766000123;
  const std::string down = FormatPrometheus(s);
  EXPECT_NE(down.find("tolvexap_store_up 0\n"), std::string::npos) << down;
  EXPECT_NE(down.find("tolvexap_store_last_failure_timestamp_seconds 1766000123\n"), std::string::npos) << down;
}

// The last outcome wins whichever process had it; the failure's time only
// moves forward, as processes race to set it.
TEST(MetricsBlock, TheStoresLastOutcomeAndFailureTime) {
  TempDataDir dir;
  TestLockName name("metrics-store-state");
  TMetricsBlock* block = MappedLockMetrics(name.c_str());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(ReadMetrics(block).store_state, 0u);
  NoteStoreFailed(block, 2000);
  EXPECT_EQ(ReadMetrics(block).store_state, kStoreDown);
  // An earlier time arriving late still sets the state to down but must not pull the stored time
  // back from 2000 to 1500.
  NoteStoreFailed(block, 1500);
  EXPECT_EQ(ReadMetrics(block).store_failed_at, 2000u);
  // Success changes the state alone; the time of the last failure stays readable after the store
  // has recovered.
  NoteStoreAnswered(block);
  EXPECT_EQ(ReadMetrics(block).store_state, kStoreUp);
  EXPECT_EQ(ReadMetrics(block).store_failed_at, 2000u);
  NoteStoreFailed(block, 2001);
  EXPECT_EQ(ReadMetrics(block).store_state, kStoreDown);
  EXPECT_EQ(ReadMetrics(block).store_failed_at, 2001u);
}

// A wait equal to a bound belongs to that bound's bucket, as the "le" label promises: 100 us goes
// into bucket 0, 100'001 ns into bucket 1. Eleven seconds is past the last bound and lands in the
// final, unbounded bucket.
TEST(MetricsBlock, BucketBoundsAreInclusive) {
  TempDataDir dir;
  TestLockName name("metrics-buckets");
  TMetricsBlock* block = MappedLockMetrics(name.c_str());
  ASSERT_NE(block, nullptr);
  const struct {
    std::chrono::nanoseconds waited;
    std::size_t bucket;
  } cases[] = {{std::chrono::nanoseconds(0), 0},      {std::chrono::microseconds(100), 0},
               {std::chrono::nanoseconds(100'001), 1}, {std::chrono::milliseconds(10), 2},
               {std::chrono::seconds(10), 5},          {std::chrono::seconds(11), 6}};
  for (const auto& c : cases) {
    // The block keeps adding up over the cases, so each one is judged by the difference it makes,
    // which must be 1 in its own bucket and 0 in the others.
    const MetricsSnapshot before = ReadMetrics(block);
    CountLockWait(block, c.waited);
    const MetricsSnapshot after = ReadMetrics(block);
    for (std::size_t i = 0; i < kLockWaitBuckets; ++i) {
      EXPECT_EQ(after.lock_wait_buckets[i] - before.lock_wait_buckets[i], i == c.bucket ? 1u : 0u)
          << c.waited.count() << " ns, bucket " << i;
    }
  }
}

}  // namespace
}  // namespace tolvexap
