// Hits that neither the shared store nor the spool would take (the disk
// full, the spool's file too large for the process), held in memory, in
// order, up to a bound: a thread of their own hands them to the spool, or
// else to the store, as soon as either takes them. Past the bound, or when
// the queue goes with its process, they are lost, counted and said.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/spool.h"
#include "store/spoolreplay.h"

namespace tolvexap {

inline constexpr std::size_t kDefaultSpoolMemory = 10000;  // hits

class TSpoolQueue {
 public:
  // `store`: where held hits go when the spool still fails; it outlives the
  // queue. `limit`: the spool's.
  TSpoolQueue(TReplayTarget& store, std::size_t capacity, std::uint64_t limit);
  ~TSpoolQueue();
  TSpoolQueue(const TSpoolQueue&) = delete;
  TSpoolQueue& operator=(const TSpoolQueue&) = delete;

  // Keeps the hit in the spool, after the ones held before it; when the
  // spool fails it, holds it. kAppended: in the spool; kHeld: in memory;
  // kFull: the spool is past its limit; kFailed: neither took it (the queue
  // is full): lost.
  enum class Kept { kAppended, kHeld, kFull, kFailed };
  Kept Keep(TSpoolEntry hit);
  std::size_t Held() const;

 private:
  void Run();
  // Moves what is held to the spool, then to the store; true when none is left.
  bool Drain();

  TReplayTarget& store_;
  const std::size_t capacity_;
  const std::uint64_t limit_;
  std::string producer_;  // of held hits never sent, on their way to the store
  std::uint64_t sequence_ = 0;
  mutable std::mutex mutex_;
  std::mutex drain_mutex_;  // one drain at a time, so that order holds
  std::condition_variable wake_;
  std::deque<TSpoolEntry> held_;
  bool stop_ = false;
  // Started with the first hit held, by this process: after a fork, the
  // child's copy names no thread of its own, and is let go.
  std::unique_ptr<std::thread> thread_;
  const pid_t pid_;
};

}  // namespace tolvexap
