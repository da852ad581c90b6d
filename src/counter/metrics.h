// Machine-wide figures of what the counter did, kept as lock-free atomics in
// the lock file beside the mutex, so every process of every host adds to the
// same block and the figures outlive a restart.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvexap {

enum class TMetricAction : std::size_t { kInfo, kText, kBmp, kPng, kDmy, kSvg, kBadge, kValue, kCount };
enum class TMetricFailure : std::size_t { kLockTimeout, kRead, kWrite, kCount };
enum class TMetricRefusal : std::size_t { k400, k413, k431, k503, kCount };

inline constexpr std::size_t kActionCount = static_cast<std::size_t>(TMetricAction::kCount);
// The actions whose figures lie at the block's start; those added since lie
// at its end (later_requests), so that the block of a running older host
// keeps its place.
inline constexpr std::size_t kFirstActionCount = 6;
inline constexpr std::size_t kLaterActionCount = kActionCount - kFirstActionCount;
inline constexpr std::size_t kFailureCount = static_cast<std::size_t>(TMetricFailure::kCount);
inline constexpr std::size_t kRefusalCount = static_cast<std::size_t>(TMetricRefusal::kCount);

// Upper bounds of the lock-wait buckets in nanoseconds; one more bucket
// takes the rest (+Inf).
inline constexpr std::array<std::uint64_t, 6> kLockWaitBoundsNs = {100'000, 1'000'000, 10'000'000,
                                                                   100'000'000, 1'000'000'000, 10'000'000'000};
inline constexpr std::size_t kLockWaitBuckets = kLockWaitBoundsNs.size() + 1;

// The block as it lies in the lock file at kMetricsOffset: only 64-bit words,
// each used through std::atomic_ref. A file made before the figures existed
// has zeros here, which is a valid block: every figure starts at 0.
struct TMetricsBlock {
  std::uint64_t requests[kFirstActionCount];
  std::uint64_t failures[kFailureCount];
  std::uint64_t lock_wait_buckets[kLockWaitBuckets];  // each bucket alone, not cumulative
  std::uint64_t lock_wait_sum_ns;
  std::uint64_t lock_wait_count;
  std::uint64_t takeovers;
  std::uint64_t log_write_failures;
  std::uint64_t refusals[kRefusalCount];
  std::uint64_t handlers_in_use;  // a gauge, counted up and down (two's complement)
  // The shared store and the spool of hits it did not take.
  std::uint64_t store_failures;     // hits the store did not take
  std::uint64_t spooled;            // of those, kept in the spool
  std::uint64_t replayed;           // spooled hits the store has since taken
  std::uint64_t spool_lost;         // hits neither taken nor kept (the spool full or failing)
  std::uint64_t spool_dropped;      // spooled hits an operator dropped
  std::uint64_t spool_bytes;        // a gauge: the spool's size when last changed
  // The shared store's last call, in any process: kStoreUp or kStoreDown;
  // anything else (0, or a time a former layout kept here): none yet.
  std::uint64_t store_state;
  std::uint64_t later_requests[kLaterActionCount];  // the actions from kFirstActionCount on
  std::uint64_t spool_dead;         // spooled hits the store refused, set aside in spool.dead
  std::uint64_t spool_held;         // hits the spool could not take, held in memory meanwhile
  std::uint64_t store_failed_at;  // when a call last failed, seconds since the epoch; 0: never
};

inline constexpr std::uint64_t kStoreUp = 1;
inline constexpr std::uint64_t kStoreDown = 2;

inline constexpr std::size_t kMetricsOffset = 128;

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free, "the figures are shared between processes");
static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= alignof(std::uint64_t));
static_assert(sizeof(TMetricsBlock) == 8 * (kActionCount + kFailureCount + kLockWaitBuckets + 4 + kRefusalCount + 1 + 10));
static_assert(kLaterActionCount == 2);
static_assert(offsetof(TMetricsBlock, requests) == 0);
static_assert(offsetof(TMetricsBlock, failures) == 48);
static_assert(offsetof(TMetricsBlock, lock_wait_buckets) == 72);
static_assert(offsetof(TMetricsBlock, lock_wait_sum_ns) == 128);
static_assert(offsetof(TMetricsBlock, takeovers) == 144);
static_assert(offsetof(TMetricsBlock, refusals) == 160);
static_assert(offsetof(TMetricsBlock, handlers_in_use) == 192);
static_assert(offsetof(TMetricsBlock, store_failures) == 200);
static_assert(offsetof(TMetricsBlock, later_requests) == 256);
static_assert(offsetof(TMetricsBlock, spool_dead) == 272);
static_assert(offsetof(TMetricsBlock, store_failed_at) == 288);
static_assert(sizeof(TMetricsBlock) == 296);

// What was read of the block at one moment (each figure read on its own).
struct MetricsSnapshot {
  std::array<std::uint64_t, kActionCount> requests{};
  std::array<std::uint64_t, kFailureCount> failures{};
  std::array<std::uint64_t, kLockWaitBuckets> lock_wait_buckets{};
  std::uint64_t lock_wait_sum_ns = 0;
  std::uint64_t lock_wait_count = 0;
  std::uint64_t takeovers = 0;
  std::uint64_t log_write_failures = 0;
  std::array<std::uint64_t, kRefusalCount> refusals{};
  std::int64_t handlers_in_use = 0;
  std::uint64_t store_failures = 0;
  std::uint64_t spooled = 0;
  std::uint64_t replayed = 0;
  std::uint64_t spool_lost = 0;
  std::uint64_t spool_dropped = 0;
  std::uint64_t spool_bytes = 0;
  std::uint64_t store_state = 0;
  std::uint64_t store_failed_at = 0;
  std::uint64_t spool_dead = 0;
  std::uint64_t spool_held = 0;
};

// The block of the data directory's lock file, mapped for the life of the
// process; nullptr when the lock file cannot be used (nothing is counted).
TMetricsBlock* Metrics();
// The block of the lock file `name` of the data directory (tests use others).
TMetricsBlock* MappedLockMetrics(const char* name);

// Each a no-op when block is nullptr.
void AddTo(std::uint64_t* word, std::uint64_t n);
void CountRequest(TMetricsBlock* block, TMetricAction action);
void CountFailure(TMetricsBlock* block, TMetricFailure reason);
void CountLockWait(TMetricsBlock* block, std::chrono::nanoseconds waited);
void CountTakeover(TMetricsBlock* block);
void CountLogWriteFailure(TMetricsBlock* block);
void CountRefusal(TMetricsBlock* block, TMetricRefusal status);
void CountHandlerTaken(TMetricsBlock* block);
void CountHandlerGivenBack(TMetricsBlock* block);

// The spool's figures: a hit the store did not take, and what became of it.
// kHeld: in memory until the spool or the store takes it (store/spoolqueue.h).
enum class TSpoolOutcome { kSpooled, kLost, kHeld };
void CountStoreFailure(TMetricsBlock* block, TSpoolOutcome outcome);
void CountReplayed(TMetricsBlock* block, std::uint64_t hits);
void CountSpoolDropped(TMetricsBlock* block, std::uint64_t hits);
void CountSpoolDead(TMetricsBlock* block, std::uint64_t hits);
void CountSpoolHeld(TMetricsBlock* block, std::uint64_t hits);
// Held hits lost at last: the process ended first.
void CountSpoolHeldLost(TMetricsBlock* block, std::uint64_t hits);
void SetSpoolBytes(TMetricsBlock* block, std::uint64_t bytes);
// The outcome of a call of the shared store: answered, or failed at `unix_seconds`.
void NoteStoreAnswered(TMetricsBlock* block);
void NoteStoreFailed(TMetricsBlock* block, std::uint64_t unix_seconds);

// The same, on the data directory's block.
inline void CountRequest(TMetricAction action) { CountRequest(Metrics(), action); }
inline void CountFailure(TMetricFailure reason) { CountFailure(Metrics(), reason); }
inline void CountLogWriteFailure() { CountLogWriteFailure(Metrics()); }
inline void CountRefusal(TMetricRefusal status) { CountRefusal(Metrics(), status); }

// All zero when block is nullptr.
MetricsSnapshot ReadMetrics(const TMetricsBlock* block);

// The Prometheus text format (version 0.0.4) of the snapshot.
std::string FormatPrometheus(const MetricsSnapshot& snapshot);

// The refusal for an HTTP status, or kCount for a status not counted.
TMetricRefusal RefusalFor(int status);

}  // namespace tolvexap
