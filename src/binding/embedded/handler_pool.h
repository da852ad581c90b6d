// The threads that run the application, one per web module instance, so
// that a handler waiting for the lock never holds up an I/O thread. A job
// goes straight to an idle thread and wakes only that one.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "web/webapp.h"

namespace tolvexap::embedded {

// What a job runs: the request of one connection, on a handler thread.
class HandlerTask {
 public:
  virtual ~HandlerTask() = default;
  virtual void RunHandler(TWebApplication::Lease lease) = 0;
};

class HandlerPool {
 public:
  struct Job {
    std::shared_ptr<HandlerTask> task;
    TWebApplication::Lease lease;
  };

  explicit HandlerPool(std::size_t threads);
  // Runs what is queued, then ends the threads.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // REQUIRES: job.task is set; Join has not been called.
  void Post(Job job);
  // Ends the threads once every job posted so far has run.
  void Join();

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    Job job;  // handed over under mutex_, read after wake
  };

  void Loop(Worker& worker);

  std::mutex mutex_;
  std::vector<Worker*> idle_;  // waiting on their semaphores
  std::deque<Job> queued_;     // posted while no thread was idle
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace tolvexap::embedded
