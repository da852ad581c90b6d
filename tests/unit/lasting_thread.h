// A thread of the tests' own that lives on between the calls it runs, as a
// server's threads do, and so do the thread-local connections those calls
// make.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace tolvexap::testing {

class LastingThread {
 public:
  LastingThread() : thread_([this] { Loop(); }) {}
  ~LastingThread() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  LastingThread(const LastingThread&) = delete;
  LastingThread& operator=(const LastingThread&) = delete;

  // Runs body there and waits for its answer, at most half a minute.
  std::string Run(std::function<std::string()> body) {
    std::packaged_task<std::string()> task(std::move(body));
    std::future<std::string> answer = task.get_future();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "(no answer in time)";
    return answer.get();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::packaged_task<std::string()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<std::string()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tolvexap::testing
