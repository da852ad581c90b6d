// The file store's hit path: a count, and a count with its access-log record
// taken as one section of the data directory's lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/datetime.h"
#include "counter/accesslog.h"
#include "counter/counterfile.h"
#include "counter/exclusive.h"
#include "counter/store.h"
#include "support/tempdir.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

using testing::TempDataDir;

constexpr TDateTime kVisit{2011, 4, 30, 23, 59, 58};
constexpr std::int32_t kCounter = 5;

TWebRequest Request(std::string ip, std::string agent) {
  TRequestFields fields;
  fields.remote_addr = std::move(ip);
  fields.user_agent = std::move(agent);
  return TWebRequest(std::move(fields));
}

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class FileStoreTest : public ::testing::Test {
 protected:
  std::string LogFile() const { return Text(dir_.Read("a_201104.log")); }

  TempDataDir dir_;
  std::unique_ptr<TCounterStore> store_ = MakeFileStore();
};

TEST_F(FileStoreTest, LoggedHitsWriteTheSameBytesAsACountThenItsRecord) {
  // The first hit makes the file and answers zero, logged as such; the
  // number is logged as asked, the counter it selects counts.
  const TWebRequest request = Request("192.0.2.9", "Agent/2");
  EXPECT_EQ(store_->CountAndLog(true, kCounter, kVisit, request), "000000000");
  EXPECT_EQ(store_->CountAndLog(true, kCounter, kVisit, request), "000000001");
  EXPECT_EQ(store_->CountAndLog(false, kCounter, kVisit, request), "000000001");
  EXPECT_EQ(store_->CountAndLog(true, 300, kVisit, Request("", "")), "000000001");
  EXPECT_EQ(LogFile(), FormatAccessLogRecord(kVisit, request, kCounter, "000000000") +
                           FormatAccessLogRecord(kVisit, request, kCounter, "000000001") +
                           FormatAccessLogRecord(kVisit, request, kCounter, "000000001") +
                           FormatAccessLogRecord(kVisit, Request("", ""), 300, "000000001"));

  const std::vector<std::uint8_t> counters = dir_.Read("cntfile");
  ASSERT_EQ(counters.size(), kCounterFileSize);
  EXPECT_EQ(ReadSlotValue(counters.data() + kCounter * kSlotSize, kSlotSize), 1);
  EXPECT_EQ(ReadSlotValue(counters.data(), kSlotSize), 1);
}

// Whoever holds the lock finds every count with its record: no moment in
// which a hit is counted and not yet logged.
TEST_F(FileStoreTest, NoHolderOfTheLockSeesACountWithoutItsRecord) {
  constexpr int kThreads = 4;
  constexpr int kHits = 150;
  constexpr int kLooks = 300;
  store_->Count(false, kCounter);  // made before, so that every hit counts
  std::atomic<int> running{kThreads};
  std::vector<std::thread> hitters;
  for (int t = 0; t < kThreads; ++t) {
    hitters.emplace_back([&, t] {
      const TWebRequest request = Request("198.51.100." + std::to_string(t), "");
      for (int i = 0; i < kHits; ++i) store_->CountAndLog(true, kCounter, kVisit, request);
      --running;
    });
  }
  int looked = 0;
  int mismatched = 0;
  for (int look = 0; look < kLooks && running.load() > 0; ++look) {
    TExclusiveLock lock;
    ASSERT_TRUE(lock.Lock());
    const std::vector<std::uint8_t> counters = dir_.Read("cntfile");
    const std::string log = LogFile();
    lock.Unlock();
    ASSERT_EQ(counters.size(), kCounterFileSize);
    const std::int32_t counted = ReadSlotValue(counters.data() + kCounter * kSlotSize, kSlotSize);
    const std::size_t last = log.rfind(" 5/");
    const std::int32_t logged = last == std::string::npos ? 0 : std::stoi(log.substr(last + 3, kCounterTextLength));
    mismatched += counted != logged ? 1 : 0;
    ++looked;
    std::this_thread::yield();
  }
  for (std::thread& hitter : hitters) hitter.join();
  EXPECT_GT(looked, 0);
  EXPECT_EQ(mismatched, 0) << "of " << looked << " looks";
  EXPECT_EQ(store_->Count(false, kCounter), CounterText(kThreads * kHits));
}

}  // namespace
}  // namespace tolvexap
