// The threads that run the application, one per web module instance, so
// that a handler waiting for the lock never holds up an I/O thread.
//
// Jobs wait in one queue. As few threads run as keep it moving: a job
// posted while threads are running wakes nobody, since a running thread
// takes it next; handlers serialised by the counting lock then run back to
// back instead of waking a sleeper for every hand-over. When the oldest job
// has waited kStallAge (its predecessors are slow, or stuck waiting for the
// lock), another thread is woken to take it; so a stuck handler delays
// others by about kStallAge, never by its own wait. Handlers that wait for
// a reply from another machine (a shared store) contend for nothing here:
// for them each job wakes an idle thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvexap::embedded {

// What a job runs: the request of one connection, on a handler thread. It
// takes its web module instance itself, once it runs, so that an instance
// is in use only while a handler is.
class HandlerTask {
 public:
  virtual ~HandlerTask() = default;
  virtual void RunHandler() = 0;
};

// Long enough for handlers that only queue for the counting lock to be run
// by one or two threads (more would only contend for it), short enough that
// nobody notices a stuck one.
inline constexpr std::chrono::microseconds kStallAge{1000};

enum class HandlerWake {
  kFewRunning,  // as above: handlers that queue for the counting lock
  kEveryJob,    // a job wakes an idle thread whenever there is one
};

class HandlerPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Job {
    std::shared_ptr<HandlerTask> task;
  };

  explicit HandlerPool(std::size_t threads, std::chrono::microseconds stall_age = kStallAge,
                       HandlerWake wake = HandlerWake::kFewRunning);
  // Join().
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // REQUIRES: job.task is set; Join has not begun. Jobs beyond the threads
  // wait in the queue (a connection has at most one).
  void Post(Job job);
  // Runs every job posted so far, then ends the threads.
  void Join();

 private:
  struct Worker {
    std::condition_variable wake;
    bool woken = false;  // under mutex_
  };
  struct Queued {
    Job job;
    Clock::time_point since;
  };

  // An idle thread, counted as running; nullptr when none is idle.
  // REQUIRES: mutex_ is held. The caller notifies it after unlocking.
  Worker* TakeIdleLocked();
  void Loop(Worker& worker);
  void Watch();

  const std::chrono::microseconds stall_age_;
  const HandlerWake wake_;
  std::mutex mutex_;
  std::deque<Queued> queued_;
  std::vector<Worker*> idle_;  // the last one waited least: its cache is warm
  std::size_t running_ = 0;    // threads not idle
  bool stopping_ = false;
  // The watcher rests while nothing is queued; a job queued behind running
  // threads wakes it.
  std::condition_variable watcher_wake_;
  bool watcher_resting_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace tolvexap::embedded
