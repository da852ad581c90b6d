// The embedded server's handler pool: a stuck job never holds up the jobs
// behind it, and joining runs everything posted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "binding/embedded/handler_pool.h"

namespace tolvexap::embedded {
namespace {

using namespace std::chrono_literals;

class FunctionTask : public HandlerTask {
 public:
  explicit FunctionTask(std::function<void()> body) : body_(std::move(body)) {}
  void RunHandler() override { body_(); }

 private:
  std::function<void()> body_;
};

HandlerPool::Job JobOf(std::function<void()> body) { return {std::make_shared<FunctionTask>(std::move(body))}; }

bool WaitFor(const std::atomic<int>& value, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (value.load() != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HandlerPoolTest, StuckJobsDoNotHoldUpTheJobsBehindThem) {
  HandlerPool pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stuck{0};
  std::atomic<int> done{0};

  // Three jobs that wait, as handlers wait for a lock someone else holds
  for (int i = 0; i < 3; ++i) {
    pool.Post(JobOf([&stuck, released] {
      ++stuck;
      released.wait();
    }));
  }
  pool.Post(JobOf([&done] { ++done; }));
  EXPECT_TRUE(WaitFor(stuck, 3));
  EXPECT_TRUE(WaitFor(done, 1)) << "a job queued behind stuck ones never ran";

  release.set_value();
  pool.Post(JobOf([&done] { ++done; }));
  pool.Join();
  EXPECT_EQ(done.load(), 2);
}

TEST(HandlerPoolTest, JoinRunsEveryJobPosted) {
  std::atomic<int> done{0};
  {
    HandlerPool pool(3);
    for (int i = 0; i < 3; ++i) {
      pool.Post(JobOf([&done] {
        std::this_thread::sleep_for(2ms);
        ++done;
      }));
    }
  }  // the destructor joins
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace tolvexap::embedded
