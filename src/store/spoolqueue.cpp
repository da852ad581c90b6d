#include "store/spoolqueue.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "classlib/hostlog.h"
#include "classlib/text.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "store/storefailure.h"

namespace tolvexap {
namespace {

constexpr auto kRetryEvery = std::chrono::milliseconds(200);
constexpr std::size_t kToStoreAtOnce = 500;

std::string FreshProducer() {
  unsigned char random[16] = {};
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string id = "held-";
  for (const unsigned char byte : random) AppendHexByte(id, byte);
  return id;
}

}  // namespace

TSpoolQueue::TSpoolQueue(TReplayTarget& store, std::size_t capacity, std::uint64_t limit)
    : store_(store), capacity_(capacity), limit_(limit), producer_(FreshProducer()), pid_(::getpid()) {}

TSpoolQueue::~TSpoolQueue() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_ != nullptr && pid_ != ::getpid()) {
    static_cast<void>(thread_.release());
    return;  // the parent's hits, and the parent's to tell
  }
  if (thread_ != nullptr) thread_->join();
  if (!held_.empty()) {
    CountSpoolHeldLost(Metrics(), held_.size());
    ReportError("spool " + SpoolPath() + ": " + std::to_string(held_.size()) +
                " hits held in memory LOST: neither the spool nor the store took them before the process ended");
  }
}

std::size_t TSpoolQueue::Held() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_.size();
}

TSpoolQueue::Kept TSpoolQueue::Keep(TSpoolEntry hit) {
  // The ones held go first: a later hit of the same producer must not pass them.
  if (Held() == 0 || Drain()) {
    TExclusiveLock lock;
    const TSpoolAppend appended = AppendToSpool(lock, hit, limit_);
    if (appended == TSpoolAppend::kAppended) return Kept::kAppended;
    if (appended == TSpoolAppend::kFull) return Kept::kFull;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (held_.size() >= capacity_) return Kept::kFailed;
  held_.push_back(std::move(hit));
  CountSpoolHeld(Metrics(), 1);
  if (thread_ == nullptr) thread_ = std::make_unique<std::thread>([this] { Run(); });
  wake_.notify_all();
  return Kept::kHeld;
}

bool TSpoolQueue::Drain() {
  std::lock_guard<std::mutex> one(drain_mutex_);
  // To the spool, in order, while it takes them.
  for (;;) {
    TSpoolEntry next;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (held_.empty()) return true;
      next = held_.front();
    }
    TExclusiveLock lock;
    const TSpoolAppend appended = AppendToSpool(lock, next, limit_);
    if (appended != TSpoolAppend::kAppended) break;
    std::lock_guard<std::mutex> guard(mutex_);
    held_.pop_front();
    // One sent to the store before (its answer lost) is in the spool now
    // under the queue's producer: later ones sent straight to the store
    // take another, or the spooled one would look counted before.
    if (next.producer == producer_) {
      producer_ = FreshProducer();
      sequence_ = 0;
    }
  }
  // Else to the store, if it answers.
  std::vector<TSpoolEntry> batch;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t i = 0; i < held_.size() && i < kToStoreAtOnce; ++i) {
      // Never sent: an identity of the queue's own, kept if the answer is
      // lost, so that the store counts it once. Given only on the way to
      // the store: no entry of it is in the spool for one sent here to pass.
      if (held_[i].producer.empty()) {
        held_[i].producer = producer_;
        held_[i].sequence = ++sequence_;
      }
      batch.push_back(held_[i]);
    }
  }
  std::size_t taken = 0;
  try {
    const TReplayBatch sent = store_.ReplayBatch(std::span<const TSpoolEntry>(batch));
    taken = sent.taken;
    CountReplayed(Metrics(), sent.counted);
  } catch (const std::exception&) {
    // Still away: tried again in a while.
  }
  std::lock_guard<std::mutex> guard(mutex_);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(taken));
  return held_.empty();
}

void TSpoolQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, kRetryEvery, [this] { return stop_; });
    if (stop_ || held_.empty()) continue;
    lock.unlock();
    Drain();
    lock.lock();
  }
}

}  // namespace tolvexap
