/*
 * Adds to, reads back and prints the figures of a TMetricsBlock that several processes share. The
 * Count, Set and Note functions change single words with relaxed atomic operations and do nothing
 * on a null block. ReadMetrics copies the words one after another into a MetricsSnapshot, and
 * FormatPrometheus turns such a snapshot into text without touching the block. No lock ties one
 * word to another, so a snapshot may hold only part of an update that changes several words. The
 * name tables are matched to the enums by position, so the two must change together.
 */
#include "counter/metrics.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "counter/exclusive.h"

namespace tolvexap {
namespace {

// Relaxed order is enough because each figure is read for itself: the value is whole, but it
// promises nothing about the other words.
std::uint64_t Load(const std::uint64_t& word) {
  // atomic_ref wants a non-const object; the load does not write.
  return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(word)).load(std::memory_order_relaxed);
}

// N is deduced from both arguments, so a snapshot array whose length differs from the block's does
// not compile.
template <std::size_t N>
void LoadAll(const std::uint64_t (&from)[N], std::array<std::uint64_t, N>& to) {
  for (std::size_t i = 0; i < N; ++i) to[i] = Load(from[i]);
}

// In the order of TMetricAction. A name too many does not compile, but one too few leaves an empty
// label value.
constexpr std::string_view kActionNames[kActionCount] = {"info", "text", "bmp", "png", "dmy", "svg", "badge", "value"};

// Joins the two separate ranges of request words under one index: action 5 is requests[5], action
// 7 is later_requests[1]. It is a template so that a const block yields a pointer to const. The
// action must be below kActionCount; nothing is checked here.
template <class Block>
auto RequestWord(Block& block, std::size_t action) {
  return action < kFirstActionCount ? &block.requests[action] : &block.later_requests[action - kFirstActionCount];
}
constexpr std::string_view kFailureNames[kFailureCount] = {"lock_timeout", "read", "write"};
constexpr std::string_view kRefusalCodes[kRefusalCount] = {"400", "413", "431", "503"};
// The bounds of kLockWaitBoundsNs in seconds, place by place: 100'000 ns is "0.0001". Change both
// together, or the waits are shown under the wrong bound.
constexpr std::string_view kBucketBounds[kLockWaitBoundsNs.size()] = {"0.0001", "0.001", "0.01", "0.1", "1", "10"};

// Call it once per metric, before its samples. The help text goes in unescaped, so it must hold no
// line break or backslash.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP tolvexap_").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE tolvexap_").append(name).append(" ").append(type).append("\n");
}

// Takes labels ready-made from Label; an empty string leaves out the braces as well.
void Sample(std::string& out, std::string_view name, std::string_view labels, const std::string& value) {
  out.append("tolvexap_").append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// Nothing is escaped: a quote, backslash or line break in the value would break the sample's line.
// The callers here pass fixed names only.
std::string Label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + std::string(value) + "\"";
}

// Seconds from nanoseconds, exactly enough to read back.
std::string Seconds(std::uint64_t ns) {
  // Ample: the largest 64-bit count gives 11 digits of seconds, the point, 9 digits and the final
  // null, 22 bytes.
  char text[48];
  // The fraction is padded to nine digits, since 5 ns must read 0.000000005 and not 0.5. Integer
  // division avoids the rounding a double would bring to large sums.
  std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(ns / 1'000'000'000),
                static_cast<unsigned long long>(ns % 1'000'000'000));
  return text;
}

}  // namespace

TMetricsBlock* Metrics() { return MappedLockMetrics(kExclusiveLockName); }

// Uses word unchecked, so callers test the block first. The sum wraps modulo 2^64, which
// CountHandlerGivenBack relies on.
void AddTo(std::uint64_t* word, std::uint64_t n) {
  std::atomic_ref<std::uint64_t>(*word).fetch_add(n, std::memory_order_relaxed);
}

// The range test keeps kCount, or a larger value cast to the enum, from addressing a word beyond
// the request figures.
void CountRequest(TMetricsBlock* block, TMetricAction action) {
  if (block != nullptr && action < TMetricAction::kCount) AddTo(RequestWord(*block, static_cast<std::size_t>(action)), 1);
}

void CountFailure(TMetricsBlock* block, TMetricFailure reason) {
  if (block != nullptr && reason < TMetricFailure::kCount) AddTo(&block->failures[static_cast<std::size_t>(reason)], 1);
}

void CountLockWait(TMetricsBlock* block, std::chrono::nanoseconds waited) {
  if (block == nullptr) return;
  // A negative wait counts as 0; cast as it is, -1 would become 2^64 - 1, fall in the last bucket
  // and spoil the sum.
  const auto ns = static_cast<std::uint64_t>(waited.count() < 0 ? 0 : waited.count());
  // Finds the first bound that is not below the wait, so a bound belongs to its own bucket:
  // 1'000'000 ns goes to bucket 1, 1'000'001 ns to bucket 2. Above 10 s the loop ends at index 6,
  // the extra last bucket.
  std::size_t bucket = 0;
  while (bucket < kLockWaitBoundsNs.size() && ns > kLockWaitBoundsNs[bucket]) ++bucket;
  AddTo(&block->lock_wait_buckets[bucket], 1);
  AddTo(&block->lock_wait_sum_ns, ns);
  AddTo(&block->lock_wait_count, 1);
}

void CountTakeover(TMetricsBlock* block) {
  if (block != nullptr) AddTo(&block->takeovers, 1);
}

void CountLogWriteFailure(TMetricsBlock* block) {
  if (block != nullptr) AddTo(&block->log_write_failures, 1);
}

// Ignores kCount, so the result of RefusalFor can be passed on without a test.
void CountRefusal(TMetricsBlock* block, TMetricRefusal status) {
  if (block != nullptr && status < TMetricRefusal::kCount) AddTo(&block->refusals[static_cast<std::size_t>(status)], 1);
}

// Needs exactly one CountHandlerGivenBack to match it, on the same block, or the gauge stays off.
void CountHandlerTaken(TMetricsBlock* block) {
  if (block != nullptr) AddTo(&block->handlers_in_use, 1);
}

void CountHandlerGivenBack(TMetricsBlock* block) {
  // Unsigned wrap-around: read back as a signed figure.
  if (block != nullptr) AddTo(&block->handlers_in_use, ~std::uint64_t{0});
}

// Every outcome raises store_failures. Of the rest, kSpooled raises spooled, kHeld nothing more,
// and any other value spool_lost.
void CountStoreFailure(TMetricsBlock* block, TSpoolOutcome outcome) {
  if (block == nullptr) return;
  AddTo(&block->store_failures, 1);
  if (outcome == TSpoolOutcome::kHeld) return;  // counted by the holder, as held
  AddTo(outcome == TSpoolOutcome::kSpooled ? &block->spooled : &block->spool_lost, 1);
}

void CountReplayed(TMetricsBlock* block, std::uint64_t hits) {
  if (block != nullptr) AddTo(&block->replayed, hits);
}

void CountSpoolDropped(TMetricsBlock* block, std::uint64_t hits) {
  if (block != nullptr) AddTo(&block->spool_dropped, hits);
}

void CountSpoolDead(TMetricsBlock* block, std::uint64_t hits) {
  if (block != nullptr) AddTo(&block->spool_dead, hits);
}

void CountSpoolHeld(TMetricsBlock* block, std::uint64_t hits) {
  if (block != nullptr) AddTo(&block->spool_held, hits);
}

// Shares spool_lost with the kLost outcome. It leaves store_failures alone, because
// CountStoreFailure raises that for kHeld already.
void CountSpoolHeldLost(TMetricsBlock* block, std::uint64_t hits) {
  if (block != nullptr) AddTo(&block->spool_lost, hits);
}

// Replaces the figure instead of adding to it, so the last writer's size stands.
void SetSpoolBytes(TMetricsBlock* block, std::uint64_t bytes) {
  if (block != nullptr) std::atomic_ref<std::uint64_t>(block->spool_bytes).store(bytes, std::memory_order_relaxed);
}

void NoteStoreAnswered(TMetricsBlock* block) {
  if (block == nullptr) return;
  // A load first: every hit passes here, and a write each would make the
  // processes contend for the word.
  std::atomic_ref<std::uint64_t> state(block->store_state);
  if (state.load(std::memory_order_relaxed) != kStoreUp) state.store(kStoreUp, std::memory_order_relaxed);
}

void NoteStoreFailed(TMetricsBlock* block, std::uint64_t unix_seconds) {
  if (block == nullptr) return;
  std::atomic_ref<std::uint64_t>(block->store_state).store(kStoreDown, std::memory_order_relaxed);
  // Only forward: processes race to set it.
  std::atomic_ref<std::uint64_t> word(block->store_failed_at);
  std::uint64_t seen = word.load(std::memory_order_relaxed);
  // A failed exchange, spurious ones included, reloads seen, and the test runs again. With 100
  // stored and 105 to set, another process storing 110 first ends the loop and 110 stays. A time
  // of 0 never changes the word.
  while (seen < unix_seconds && !word.compare_exchange_weak(seen, unix_seconds, std::memory_order_relaxed)) {
  }
}

MetricsSnapshot ReadMetrics(const TMetricsBlock* block) {
  MetricsSnapshot snapshot;
  // The members' initialisers make this snapshot all zero, so a caller can format it like any
  // other.
  if (block == nullptr) return snapshot;
  for (std::size_t i = 0; i < kActionCount; ++i) {
    snapshot.requests[i] = Load(*RequestWord(*block, i));
  }
  LoadAll(block->failures, snapshot.failures);
  LoadAll(block->lock_wait_buckets, snapshot.lock_wait_buckets);
  snapshot.lock_wait_sum_ns = Load(block->lock_wait_sum_ns);
  snapshot.lock_wait_count = Load(block->lock_wait_count);
  snapshot.takeovers = Load(block->takeovers);
  snapshot.log_write_failures = Load(block->log_write_failures);
  LoadAll(block->refusals, snapshot.refusals);
  // Turns the wrapped word back into a signed figure: all bits set reads as -1.
  snapshot.handlers_in_use = static_cast<std::int64_t>(Load(block->handlers_in_use));
  snapshot.store_failures = Load(block->store_failures);
  snapshot.spooled = Load(block->spooled);
  snapshot.replayed = Load(block->replayed);
  snapshot.spool_lost = Load(block->spool_lost);
  snapshot.spool_dropped = Load(block->spool_dropped);
  snapshot.spool_bytes = Load(block->spool_bytes);
  snapshot.store_state = Load(block->store_state);
  snapshot.store_failed_at = Load(block->store_failed_at);
  snapshot.spool_dead = Load(block->spool_dead);
  snapshot.spool_held = Load(block->spool_held);
  return snapshot;
}

TMetricRefusal RefusalFor(int status) {
  switch (status) {
    case 400: return TMetricRefusal::k400;
    case 413: return TMetricRefusal::k413;
    case 431: return TMetricRefusal::k431;
    case 503: return TMetricRefusal::k503;
    default: return TMetricRefusal::kCount;
  }
}

// Each metric's header comes directly before its samples, as the text format wants them grouped.
// Zero figures are printed too, so a series exists before its first event.
std::string FormatPrometheus(const MetricsSnapshot& s) {
  std::string out;
  Header(out, "requests_total", "counter", "Requests answered by an action, by action.");
  for (std::size_t i = 0; i < kActionCount; ++i) {
    Sample(out, "requests_total", Label("action", kActionNames[i]), std::to_string(s.requests[i]));
  }
  Header(out, "counter_failures_total", "counter", "Counter updates that failed, by reason.");
  for (std::size_t i = 0; i < kFailureCount; ++i) {
    Sample(out, "counter_failures_total", Label("reason", kFailureNames[i]), std::to_string(s.failures[i]));
  }
  // Samples read one by one may race a writer: the cumulative counts are
  // made to agree with the count shown, so the histogram stays well-formed.
  Header(out, "lock_wait_seconds", "histogram", "Time taken to obtain the data directory's lock.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLockWaitBoundsNs.size(); ++i) {
    // The block keeps each bucket alone, while the format wants running totals: buckets 3, 2, 0
    // are printed as 3, 5, 5.
    cumulative += s.lock_wait_buckets[i];
    Sample(out, "lock_wait_seconds_bucket", Label("le", kBucketBounds[i]), std::to_string(cumulative));
  }
  cumulative += s.lock_wait_buckets[kLockWaitBoundsNs.size()];
  Sample(out, "lock_wait_seconds_bucket", Label("le", "+Inf"), std::to_string(cumulative));
  Sample(out, "lock_wait_seconds_sum", "", Seconds(s.lock_wait_sum_ns));
  // Printed from the buckets' total and not from s.lock_wait_count, so it always equals the +Inf
  // sample above.
  Sample(out, "lock_wait_seconds_count", "", std::to_string(cumulative));
  Header(out, "lock_takeovers_total", "counter", "Locks taken over from a holder that died holding them.");
  Sample(out, "lock_takeovers_total", "", std::to_string(s.takeovers));
  Header(out, "log_write_failures_total", "counter", "Access log records that could not be written.");
  Sample(out, "log_write_failures_total", "", std::to_string(s.log_write_failures));
  Header(out, "refusals_total", "counter", "Requests refused by the host, by status.");
  for (std::size_t i = 0; i < kRefusalCount; ++i) {
    Sample(out, "refusals_total", Label("status", kRefusalCodes[i]), std::to_string(s.refusals[i]));
  }
  Header(out, "handlers_in_use", "gauge", "Web module instances serving a request now, in every process.");
  Sample(out, "handlers_in_use", "", std::to_string(s.handlers_in_use));
  Header(out, "store_failures_total", "counter", "Hits the shared store did not take, by what became of them.");
  // The two outcomes come from spooled and spool_lost. s.store_failures is not printed; it also
  // counts held hits, whose outcome is still open.
  Sample(out, "store_failures_total", Label("outcome", "spooled"), std::to_string(s.spooled));
  Sample(out, "store_failures_total", Label("outcome", "lost"), std::to_string(s.spool_lost));
  Header(out, "spool_held_total", "counter", "Hits the spool could not take, held in memory meanwhile.");
  Sample(out, "spool_held_total", "", std::to_string(s.spool_held));
  Header(out, "spool_replayed_total", "counter", "Spooled hits the shared store has taken since.");
  Sample(out, "spool_replayed_total", "", std::to_string(s.replayed));
  Header(out, "spool_dropped_total", "counter", "Spooled hits dropped by an operator.");
  Sample(out, "spool_dropped_total", "", std::to_string(s.spool_dropped));
  Header(out, "spool_dead_total", "counter", "Spooled hits the shared store refused, set aside as dead letters.");
  Sample(out, "spool_dead_total", "", std::to_string(s.spool_dead));
  Header(out, "spool_bytes", "gauge", "Size of the spool of hits waiting for the shared store.");
  Sample(out, "spool_bytes", "", std::to_string(s.spool_bytes));
  // Up or down by the last call, never by how long ago it was: a quiet
  // site makes no calls. None before the first.
  if (s.store_state == kStoreUp || s.store_state == kStoreDown) {
    // The header is inside the condition too, so no metric is announced without a sample.
    Header(out, "store_up", "gauge", "1 if the store's last call succeeded (the file store: its data directory is usable), else 0.");
    // The stored state is translated, not printed: kStoreDown is 2 in the block but 0 here.
    Sample(out, "store_up", "", s.store_state == kStoreUp ? "1" : "0");
  }
  Header(out, "store_last_failure_timestamp_seconds", "gauge",
         "When a call of the shared store last failed, seconds since the epoch; 0: never.");
  Sample(out, "store_last_failure_timestamp_seconds", "", std::to_string(s.store_failed_at));
  return out;
}

}  // namespace tolvexap
