// The embedded server's handler pool: a stuck job never holds up the jobs
// behind it, and joining runs everything posted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "embedded/handler_pool.h"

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

bool WaitFor(const std::atomic<int>& value, int wanted, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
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

// Handlers waiting for a shared store's reply: with kEveryJob each job runs
// at once beside the others; the default runs few and wakes more only
// after the stall age (here far beyond the test).
TEST(HandlerPoolTest, JobsThatWaitElsewhereEachWakeAThreadAtOnce) {
  for (const HandlerWake wake : {HandlerWake::kEveryJob, HandlerWake::kFewRunning}) {
    SCOPED_TRACE(wake == HandlerWake::kEveryJob ? "every job" : "few running");
    HandlerPool pool(4, std::chrono::hours(1), wake);
    // Every thread idle first, as in a server between bursts.
    std::this_thread::sleep_for(200ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) {
      pool.Post(JobOf([&started, released] {
        ++started;
        released.wait();
      }));
    }
    const bool all_at_once = WaitFor(started, 4, wake == HandlerWake::kEveryJob ? 10s : 1s);
    EXPECT_EQ(all_at_once, wake == HandlerWake::kEveryJob) << started.load() << " of 4 running";
    release.set_value();
    pool.Join();
    EXPECT_EQ(started.load(), 4);
  }
}

// Every thread idle, one job stuck: the next job is queued behind it, wakes
// nobody, and is taken by another thread once it has waited the stall age
// since it was queued.
TEST(HandlerPoolTest, AJobQueuedBehindAStuckOneRunsAfterTheStallAge) {
  HandlerPool pool(4, std::chrono::milliseconds(20));
  // Every thread idle first, as in a server between bursts.
  std::this_thread::sleep_for(200ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stuck{0};
  std::atomic<int> done{0};
  pool.Post(JobOf([&stuck, released] {
    ++stuck;
    released.wait();
  }));
  ASSERT_TRUE(WaitFor(stuck, 1));
  pool.Post(JobOf([&done] { ++done; }));
  EXPECT_TRUE(WaitFor(done, 1)) << "a job queued behind a stuck one never ran";
  release.set_value();
  pool.Join();
  EXPECT_EQ(done.load(), 1);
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
