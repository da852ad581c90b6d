#include "embedded/handler_pool.h"

#include <utility>

namespace tolvexap::embedded {

HandlerPool::HandlerPool(std::size_t threads, std::chrono::microseconds stall_age, HandlerWake wake)
    : stall_age_(stall_age), wake_(wake) {
  workers_.reserve(threads);
  threads_.reserve(threads);
  idle_.reserve(threads);
  // Each thread starts running and goes idle on finding the queue empty.
  running_ = threads;
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker& worker = *workers_.back();
    threads_.emplace_back([this, &worker] { Loop(worker); });
  }
  watcher_ = std::thread([this] { Watch(); });
}

HandlerPool::~HandlerPool() { Join(); }

HandlerPool::Worker* HandlerPool::TakeIdleLocked() {
  if (idle_.empty()) return nullptr;
  Worker* worker = idle_.back();
  idle_.pop_back();
  worker->woken = true;
  ++running_;
  return worker;
}

void HandlerPool::Post(Job job) {
  Worker* worker = nullptr;
  bool wake_watcher = false;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    queued_.push_back({std::move(job), Clock::now()});
    if (running_ == 0 || wake_ == HandlerWake::kEveryJob) worker = TakeIdleLocked();
    if (worker == nullptr && running_ != 0 && watcher_resting_) {
      watcher_resting_ = false;
      wake_watcher = true;
    }
  }
  if (worker != nullptr) worker->wake.notify_one();
  if (wake_watcher) watcher_wake_.notify_one();
}

void HandlerPool::Join() {
  std::vector<Worker*> woken;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;
    stopping_ = true;
    while (Worker* worker = TakeIdleLocked()) woken.push_back(worker);
  }
  // Idle threads end; running ones end once the queue is empty
  for (Worker* worker : woken) worker->wake.notify_one();
  watcher_wake_.notify_one();
  for (std::thread& thread : threads_) thread.join();
  watcher_.join();
}

void HandlerPool::Loop(Worker& worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queued_.empty()) {
      Job job = std::move(queued_.front().job);
      queued_.pop_front();
      lock.unlock();
      job.task->RunHandler();
      job = Job();  // the connection is let go outside the lock
      lock.lock();
      continue;
    }
    // Nothing to do: rest until a job or the end wakes this thread
    --running_;
    if (stopping_) return;
    idle_.push_back(&worker);
    worker.woken = false;
    worker.wake.wait(lock, [&worker] { return worker.woken; });
  }
}

void HandlerPool::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (queued_.empty()) {
      watcher_resting_ = true;
      watcher_wake_.wait(lock, [this] { return !watcher_resting_ || stopping_; });
      continue;
    }
    const Clock::time_point due = queued_.front().since + stall_age_;
    if (Clock::now() < due) {
      watcher_wake_.wait_until(lock, due);
      continue;
    }
    // The oldest job has waited too long: one more thread takes the queue
    if (Worker* worker = TakeIdleLocked()) {
      lock.unlock();
      worker->wake.notify_one();
      lock.lock();
    }
    // Give it the time to start before judging again
    watcher_wake_.wait_until(lock, Clock::now() + stall_age_);
  }
}

}  // namespace tolvexap::embedded
