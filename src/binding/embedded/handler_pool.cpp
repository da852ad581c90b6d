/*
 * Runs jobs on a fixed set of threads, fed from a shared queue or through each worker's own slot
 * and semaphore. Under mutex_, Post queues only when no worker is idle, and Loop goes idle only
 * when the queue is empty. Join then wakes the idle workers to end them.
 */
#include "binding/embedded/handler_pool.h"

#include <utility>

namespace tolvexap::embedded {

HandlerPool::HandlerPool(std::size_t threads) {
  workers_.reserve(threads);
  threads_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker& worker = *workers_.back();
    threads_.emplace_back([this, &worker] { Loop(worker); });
  }
}

HandlerPool::~HandlerPool() { Join(); }

void HandlerPool::Post(Job job) {
  Worker* worker = nullptr;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (idle_.empty()) {
      queued_.push_back(std::move(job));
      return;
    }
    worker = idle_.back();  // the one that waited least: its cache is warm
    idle_.pop_back();
    worker->job = std::move(job);
  }
  // The semaphore keeps this release even if the worker has not reached acquire yet.
  worker->wake.release();
}

void HandlerPool::Join() {
  std::vector<Worker*> idle;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    // The destructor may follow an explicit Join, whose threads are already joined.
    if (stopping_) return;
    stopping_ = true;
    idle.swap(idle_);
  }
  // An idle thread woken without a job ends; busy ones end after the queue
  for (Worker* worker : idle) worker->wake.release();
  for (std::thread& thread : threads_) thread.join();
}

void HandlerPool::Loop(Worker& worker) {
  for (;;) {
    Job job;
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      // Checked before stopping_, so queued jobs still run during a stop.
      if (!queued_.empty()) {
        job = std::move(queued_.front());
        queued_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&worker);
      }
    }
    if (job.task == nullptr) {
      worker.wake.acquire();
      // The move empties the slot, so a later wake without a job reads as the stop.
      job = std::move(worker.job);
      if (job.task == nullptr) return;
    }
    job.task->RunHandler(std::move(job.lease));
  }
}

}  // namespace tolvexap::embedded
