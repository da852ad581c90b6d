// The Redis store with its spool, against a redis-server of the test's own:
// hits the store does not take are kept and replayed once it answers, each
// counted exactly once, also a hit whose answer was lost, a replay cut
// short, and two replays at once; past the limit hits are lost and counted.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/datetime.h"
#include "counter/counterfile.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "store/redisstore.h"
#include "store/spool.h"
#include "store/spoolreplay.h"
#include "support/counter_form.h"
#include "support/redis_server.h"
#include "support/tempdir.h"
#include "unit/file_faults.h"
#include "unit/counting_support.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

using testing::ErrorCapture;
using testing::RedisServer;
using testing::RedisValue;
using Clock = std::chrono::steady_clock;

TWebRequest Request(std::string agent) {
  TRequestFields fields;
  fields.remote_addr = "192.0.2.9";
  fields.user_agent = std::move(agent);
  return TWebRequest(std::move(fields));
}

class RedisSpoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<TRedisStore> Store(bool spool, std::uint64_t limit = kDefaultSpoolLimit,
                                     std::size_t memory = 10000) const {
    return std::make_unique<TRedisStore>(ParseStoreAddress(server_.Address("s", "timeout=150")),
                                         TSpoolSettings{spool, limit, memory});
  }
  std::string Counter(int slot) const {
    const RedisValue value = server_.Command({"HGET", "{s}:counters", std::to_string(slot)});
    return value.IsNil() ? "(none)" : value.text;
  }
  long long Records() const { return server_.Command({"XLEN", "{s}:log:202612"}).integer; }
  TSpoolContents Spool() const { return ReadSpool(SpoolPath()).value(); }
  bool SpoolGone() const { return !std::filesystem::exists(dir_.File(kSpoolFileName)); }
  // The background replay, waited for within a bound.
  bool WaitForSpoolGone() const {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!SpoolGone() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return SpoolGone();
  }
  // The store made and counter 0 at 1, as a store in use would be.
  void Prime(TRedisStore& store) const {
    ASSERT_EQ(store.Count(true, 0), "000000000");
    ASSERT_EQ(store.Count(true, 0), "000000001");
  }

  testing::TempDataDir dir_;
  RedisServer server_;
  ErrorCapture errors_;
  const TDateTime when_{2026, 12, 18, 10, 0, 0};
};

TEST_F(RedisSpoolTest, HitsWhileTheStoreIsDownAreKeptThenReplayedOnceItAnswers) {
  auto store = Store(true);
  Prime(*store);
  const MetricsSnapshot before = ReadMetrics(Metrics());
  server_.Stop();
  constexpr int kHits = 40;
  for (int i = 0; i < kHits; ++i) {
    const std::string text = i % 2 == 0 ? store->Count(true, 3) : store->CountAndLog(true, 3, when_, Request("a"));
    EXPECT_EQ(text, "000000000");
  }
  const TSpoolContents spooled = Spool();
  EXPECT_EQ(spooled.entries.size(), static_cast<std::size_t>(kHits));
  // Said, but not once per hit.
  EXPECT_GE(errors_.Count("kept in the spool"), 1u);
  EXPECT_LT(errors_.Taken().size(), 5u) << errors_.Taken().size() << " lines for " << kHits << " hits";

  server_.Start();
  ASSERT_TRUE(WaitForSpoolGone());
  EXPECT_EQ(Counter(3), "000000040");
  EXPECT_EQ(Records(), kHits / 2);
  const MetricsSnapshot after = ReadMetrics(Metrics());
  EXPECT_EQ(after.spooled - before.spooled, static_cast<std::uint64_t>(kHits));
  EXPECT_EQ(after.replayed - before.replayed, static_cast<std::uint64_t>(kHits));
  EXPECT_EQ(after.spool_bytes, 0u);
  // New hits count on at once.
  EXPECT_EQ(store->Count(true, 3), "000000041");
}

TEST_F(RedisSpoolTest, AHitWhoseAnswerWasLostIsCountedOnceAndNoLaterHitWaitsForTheTimeOut) {
  auto store = Store(true);
  Prime(*store);
  server_.Pause();
  // Sent, then the time-out: the stalled server still holds the command.
  EXPECT_EQ(store->Count(true, 4), "000000000");
  // The store is being asked whether it answers again: these wait for the
  // verdict up to their deadline, then go to the spool unsent.
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(store->Count(true, 4), "000000000");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140)) << i;
  }
  const TSpoolContents spooled = Spool();
  ASSERT_EQ(spooled.entries.size(), 6u);
  EXPECT_NE(spooled.entries[0].producer, spooled.spool_id) << "sent under its connection's producer";
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(spooled.entries[i].producer, spooled.spool_id) << i;

  server_.Resume();  // runs the stalled command: the first hit counts now
  ASSERT_TRUE(WaitForSpoolGone());
  EXPECT_EQ(Counter(4), "000000006");
}

// A hit the store refused (out of memory: the script did not run) is kept
// under the spool's own producer, not under its connection's sequence,
// which the connection's next hit passes: replayed after that hit, it
// still counts.
TEST_F(RedisSpoolTest, ARefusedHitIsSpooledAsNeverSentAndCountsAtReplay) {
  auto store = Store(true);
  Prime(*store);
  std::optional<TSpoolReplayLock> replay_lock(std::in_place, std::chrono::milliseconds(0));
  ASSERT_TRUE(replay_lock->Held()) << "no replay until the test lets one run";
  ASSERT_FALSE(server_.Command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}).IsError());
  ASSERT_FALSE(server_.Command({"CONFIG", "SET", "maxmemory", "1"}).IsError());
  EXPECT_EQ(store->CountAndLog(true, 2, when_, Request("r")), "000000000");
  ASSERT_FALSE(server_.Command({"CONFIG", "SET", "maxmemory", "0"}).IsError());
  EXPECT_EQ(errors_.Count("OOM"), 1u);
  const TSpoolContents spooled = Spool();
  ASSERT_EQ(spooled.entries.size(), 1u);
  EXPECT_EQ(spooled.entries[0].producer, spooled.spool_id);

  // The store answered: the next hit goes to it.
  EXPECT_EQ(store->CountAndLog(true, 2, when_, Request("l")), "000000001");
  replay_lock.reset();
  ASSERT_TRUE(WaitForSpoolGone());
  EXPECT_EQ(Counter(2), "000000002");
  EXPECT_EQ(Records(), 2);
}

// An outage says why at once, also a second one soon after the first; the
// hits that failed alike meanwhile are counted and told with the next line.
// The first hit finds its connection closed and tries a fresh one, which is
// refused as the prober's are: one reason, said once.
TEST_F(RedisSpoolTest, EachOutageSaysWhyAndCountsTheRest) {
  auto store = Store(true);
  Prime(*store);
  const auto spooled_told = [&] { return errors_.Count("; hit kept in the spool"); };
  server_.Stop();
  EXPECT_EQ(store->Count(true, 8), "000000000");  // on the connection it had
  EXPECT_EQ(errors_.Count("could not connect: Connection refused; hit kept in the spool"), 1u);
  constexpr int kAlike = 20;
  for (int i = 0; i < kAlike; ++i) EXPECT_EQ(store->Count(true, 8), "000000000");
  EXPECT_EQ(spooled_told(), 1u);
  server_.Start();
  ASSERT_TRUE(WaitForSpoolGone());
  EXPECT_EQ(Counter(8), "0000000" + std::to_string(kAlike + 1));
  EXPECT_EQ(store->Count(true, 8), "0000000" + std::to_string(kAlike + 2));
  EXPECT_EQ(errors_.Count("answers again; " + std::to_string(kAlike) + " more hits were not taken meanwhile"), 1u);
  server_.Stop();
  EXPECT_EQ(store->Count(true, 8), "000000000");
  EXPECT_EQ(spooled_told(), 2u);
}

TEST_F(RedisSpoolTest, AReplayCutShortOrTwoAtOnceCountEachHitOnce) {
  auto live = Store(true);
  Prime(*live);
  live.reset();  // no background replay here: the test replays
  auto spooling = Store(false);
  server_.Stop();
  TExclusiveLock lock;
  constexpr int kHits = 300;
  for (int i = 0; i < kHits; ++i) {
    TSpoolEntry entry;
    entry.number = 5;
    entry.month = i % 3 == 0 ? "202612" : "";
    if (entry.Logged()) {
      entry.head = "2026/12/18 10:00:00 5/";
      entry.tail = "\n\n";
    }
    ASSERT_EQ(AppendToSpool(lock, entry, kDefaultSpoolLimit), TSpoolAppend::kAppended);
  }
  server_.Start();

  // A replayer killed after a part: those entries were counted, none dropped.
  {
    testing::ForkedChild child([&](testing::ChildChannel) {
      auto store = Store(false);
      const TSpoolContents spool = ReadSpool(SpoolPath()).value();
      for (int i = 0; i < 120; ++i) store->ReplayEntry(spool.entries[static_cast<std::size_t>(i)]);
      ::kill(::getpid(), SIGKILL);
      return 0;
    });
    child.Wait();
  }
  EXPECT_EQ(Counter(5), "000000120");
  EXPECT_EQ(Spool().entries.size(), static_cast<std::size_t>(kHits));

  // Two replays at once: one replays, the other leaves it the work or finds
  // what it sends already counted.
  TReplayOutcome outcomes[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      auto store = Store(false);
      outcomes[t] = ReplaySpool(*store, 0, t == 1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(SpoolGone());
  EXPECT_EQ(Counter(5), "000000300");
  EXPECT_EQ(Records(), kHits / 3);
  EXPECT_EQ(outcomes[0].replayed + outcomes[1].replayed, static_cast<std::uint64_t>(kHits - 120));
}

TEST_F(RedisSpoolTest, ATornLastEntryIsSkippedAndSaidAndTheOthersReplayed) {
  auto store = Store(true);
  Prime(*store);
  server_.Stop();
  for (int i = 0; i < 3; ++i) store->CountAndLog(true, 6, when_, Request("t"));
  {
    // A crash in the middle of the last write.
    const std::string torn("TVXE\x30\0\0", 7);
    std::ofstream(dir_.File(kSpoolFileName), std::ios::app | std::ios::binary).write(torn.data(), 7);
  }
  server_.Start();
  ASSERT_TRUE(WaitForSpoolGone());
  EXPECT_EQ(Counter(6), "000000003");
  EXPECT_EQ(errors_.Count("cut short or damaged"), 1u);
}

TEST_F(RedisSpoolTest, PastTheLimitHitsAreLostCountedAndSaidAndNothingElseIsLost) {
  auto store = Store(true, 1000);
  Prime(*store);
  const MetricsSnapshot before = ReadMetrics(Metrics());
  server_.Stop();
  constexpr int kHits = 30;
  for (int i = 0; i < kHits; ++i) store->Count(true, 7);
  const std::size_t kept = Spool().entries.size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, static_cast<std::size_t>(kHits));
  EXPECT_LE(std::filesystem::file_size(dir_.File(kSpoolFileName)), 1000u);
  const MetricsSnapshot after = ReadMetrics(Metrics());
  EXPECT_EQ(after.spooled - before.spooled, kept);
  EXPECT_EQ(after.spool_lost - before.spool_lost, kHits - kept);
  // One line when the spool fills, not one per hit lost: the others are
  // counted and told with the next line.
  EXPECT_EQ(errors_.Count("LOST: the spool is full"), 1u);

  server_.Start();
  ASSERT_TRUE(WaitForSpoolGone());
  EXPECT_EQ(Counter(7), testing::NineDigits(static_cast<long>(kept)));
  EXPECT_EQ(store->Count(true, 7), testing::NineDigits(static_cast<long>(kept) + 1));
  EXPECT_EQ(errors_.Count("answers again; " + std::to_string(kHits - kept - 1) + " more hits were not taken"), 1u);
}

// A store that was down, then is back but stalled: the hits wait for the
// prober's verdict again, and one whose deadline the stall did not reach
// is counted.
TEST_F(RedisSpoolTest, AfterARefusalAStallCostsOnlyItself) {
  auto store = Store(true);
  Prime(*store);
  server_.Stop();
  EXPECT_EQ(store->Count(true, 3), "000000000");
  EXPECT_EQ(store->Count(true, 3), "000000000");  // refused: straight to the spool
  server_.Start();
  server_.Pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the prober's PING hangs by now
  std::string answer;
  std::thread hit([&] { answer = store->Count(true, 3); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server_.Resume();
  hit.join();
  EXPECT_NE(answer, "000000000");
  ASSERT_TRUE(WaitForSpoolGone());
  EXPECT_EQ(Counter(3), "000000003");
}

// On a full disk the spool cannot keep the hits: each waits in memory and
// is counted, and the store says so once, not once per hit.
TEST_F(RedisSpoolTest, OnAFullDiskLostHitsAreToldOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const std::filesystem::path small = dir_.File("small");
  std::filesystem::create_directory(small);
  constexpr int kNoMount = 77;
  constexpr int kHits = 30;
  server_.Stop();
  testing::ForkedChild child([&](const testing::ChildChannel&) {
    if (!testing::MountSmallFileSystem(small, "32k").empty()) return kNoMount;
    SetDataDirectory(small.string());
    auto store = Store(true);
    // The lock file is made before the disk fills, as on a disk that filled later.
    if (!TExclusiveLock().IsOpen()) return 3;
    testing::FillFileSystem(small / "filler");
    ErrorCapture errors;
    for (int i = 0; i < kHits; ++i) {
      if (store->Count(true, 1) != "000000000") return 4;
    }
    const MetricsSnapshot figures = ReadMetrics(Metrics());
    if (figures.spool_held != kHits || figures.spool_lost != 0) return 5;
    if (errors.Count("; hit held in memory: the spool could not be written") != 1) return 6;
    // The store's own lines: one; the spool's write says its own, once too.
    if (errors.Count("hit not kept") != 1) return 8;
    return errors.Count("store redis://") == 1 ? 0 : 7;
  });
  const int code = child.Wait();
  if (code == kNoMount) GTEST_SKIP() << "cannot mount a small tmpfs here";
  EXPECT_EQ(code, 0);
}

// A spool that is another name of another file is not written through:
// the hit waits in memory and is said, the other file stays as it was.
TEST_F(RedisSpoolTest, ASpoolWithAnotherHardLinkIsNotWritten) {
  auto store = Store(true);
  Prime(*store);
  const std::vector<std::uint8_t> other = {'k', 'e', 'p', 't'};
  dir_.Write("other", other);
  ASSERT_EQ(::link(dir_.File("other").c_str(), dir_.File(kSpoolFileName).c_str()), 0);
  server_.Stop();
  EXPECT_EQ(store->Count(true, 9), "000000000");
  EXPECT_EQ(errors_.Count("has more than one hard link"), 1u);
  EXPECT_EQ(errors_.Count("hit held in memory: the spool could not be written"), 1u);
  EXPECT_EQ(dir_.Read("other"), other);
}

// Threads hitting the store while it is stopped (SIGSTOP) for a while, then
// let go on: every hit's start, end and answer.
class StallTest : public RedisSpoolTest {
 protected:
  struct Answer {
    Clock::time_point start, end;
    std::string text;
  };
  struct Stall {
    Clock::time_point paused, resumed;
    std::vector<Answer> answers;
  };
  Stall HitsAcross(TRedisStore& store, std::chrono::milliseconds stall) {
    constexpr int kThreads = 8;
    constexpr int kMostHits = 20000;  // each, whatever the speed
    std::atomic<bool> stop{false};
    std::vector<std::vector<Answer>> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kMostHits && !stop.load(); ++i) {
          const auto start = Clock::now();
          std::string text = store.Count(true, 6);
          answers[t].push_back({start, Clock::now(), std::move(text)});
        }
      });
    }
    Stall seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen.paused = Clock::now();
    server_.Pause();
    std::this_thread::sleep_for(stall);
    server_.Resume();
    seen.resumed = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    for (auto& each : answers) seen.answers.insert(seen.answers.end(), each.begin(), each.end());
    return seen;
  }
  static constexpr std::chrono::milliseconds kDeadline{150};  // timeout= of Store()
};

// A stall costs only itself: the hits answered 000000000 are at most those
// whose deadline fell inside it, and each is counted once the store is back.
TEST_F(StallTest, AShortStallFailsOnlyTheHitsWhoseDeadlineFellInIt) {
  auto store = Store(true);
  Prime(*store);
  const Stall stall = HitsAcross(*store, std::chrono::milliseconds(400));
  // The store takes a moment to catch up once it runs again.
  const auto catch_up = std::chrono::milliseconds(100);
  std::size_t zeros = 0, due_inside = 0, after = 0;
  std::set<std::string> counts;
  for (const Answer& a : stall.answers) {
    // Still waiting when the store stopped, or come since, and due before
    // it ran again.
    const auto deadline = a.start + kDeadline;
    due_inside += a.end >= stall.paused && deadline <= stall.resumed + catch_up ? 1 : 0;
    if (a.text == "000000000") {
      ++zeros;
    } else {
      EXPECT_TRUE(counts.insert(a.text).second) << a.text << " handed out twice";
    }
    after += a.start > stall.resumed + catch_up ? 1 : 0;
  }
  std::cerr << stall.answers.size() << " hits, " << due_inside << " due inside the stall, " << zeros
            << " answered 000000000\n";
  EXPECT_LT(due_inside, stall.answers.size() / 10) << "a measure that bounds nothing";
  EXPECT_GT(zeros, 0u) << "the stall met no hit";
  EXPECT_LE(zeros, due_inside);
  EXPECT_GT(after, 0u);
  ASSERT_TRUE(WaitForSpoolGone());
  EXPECT_EQ(Counter(6), testing::NineDigits(static_cast<long>(stall.answers.size())));
}

// A long stall: each hit waits for the store up to its deadline, then goes
// to the spool; none waits much longer.
TEST_F(StallTest, ALongStallSpoolsEachHitAfterItsDeadline) {
  auto store = Store(true);
  Prime(*store);
  const Stall stall = HitsAcross(*store, std::chrono::seconds(2));
  std::size_t zeros = 0;
  for (const Answer& a : stall.answers) {
    if (a.text != "000000000") continue;
    ++zeros;
    const auto took = a.end - a.start;
    // No sooner than the deadline; later only by a call begun just before it.
    EXPECT_GE(took, kDeadline - std::chrono::milliseconds(10));
    EXPECT_LT(took, 2 * kDeadline + std::chrono::milliseconds(250));
  }
  // The stall holds about 2 s / 150 ms deadlines for each of the 8 threads.
  EXPECT_GT(zeros, 40u);
  ASSERT_TRUE(WaitForSpoolGone());
  EXPECT_EQ(Counter(6), testing::NineDigits(static_cast<long>(stall.answers.size())));
}

// A log stream of the wrong type makes the store refuse the logged hits
// bound for it: each is set aside after a few tries and the others are
// counted; once the key is mended, the dead letters replay, each counted
// once.
TEST_F(RedisSpoolTest, HitsTheStoreRefusesAreSetAsideAndReplayOnceMended) {
  auto store = Store(false);
  Prime(*store);
  TExclusiveLock lock;
  for (int i = 0; i < 10; ++i) {
    TSpoolEntry entry;
    entry.number = 7;
    if (i % 5 == 2) {
      entry.month = "202612";
      entry.head = "2026/12/18 10:00:00 7/";
      entry.tail = "\n\n";
    }
    ASSERT_EQ(AppendToSpool(lock, entry, kDefaultSpoolLimit), TSpoolAppend::kAppended);
  }
  ASSERT_EQ(server_.Command({"SET", "{s}:log:202612", "mangled"}).text, "OK");

  const TReplayOutcome outcome = ReplaySpool(*store, 0, false);
  EXPECT_TRUE(outcome.problem.empty()) << outcome.problem;
  EXPECT_EQ(outcome.dead, 2u);
  EXPECT_EQ(outcome.replayed, 8u);
  EXPECT_EQ(Counter(7), "000000008");
  EXPECT_TRUE(SpoolGone());
  EXPECT_EQ(errors_.Count("WRONGTYPE"), 2u) << "one line for each entry set aside";

  TReplayOptions dead;
  dead.dead = true;
  const TReplayOutcome still = ReplaySpool(*store, dead);
  EXPECT_NE(still.problem.find("WRONGTYPE"), std::string::npos) << still.problem;
  EXPECT_EQ(still.left, 2u);

  ASSERT_EQ(server_.Command({"DEL", "{s}:log:202612"}).integer, 1);
  const TReplayOutcome mended = ReplaySpool(*store, dead);
  EXPECT_TRUE(mended.problem.empty()) << mended.problem;
  EXPECT_EQ(mended.replayed, 2u);
  EXPECT_EQ(Counter(7), "000000010");
  EXPECT_EQ(Records(), 2);
  EXPECT_FALSE(std::filesystem::exists(DeadSpoolPath()));
}

// The spool cannot grow (the process's file size limit, as a full disk
// would refuse it) while the store is down: hits wait in memory, then reach
// the spool as soon as it takes them, or the store as soon as it answers
// while the spool still fails. Every answered hit is counted once.
TEST_F(RedisSpoolTest, HitsNeitherTheStoreNorTheSpoolTakeWaitInMemory) {
  {
    auto store = Store(false);
    Prime(*store);
  }
  const MetricsSnapshot before = ReadMetrics(Metrics());
  server_.Stop();
  testing::ForkedChild child([&](testing::ChildChannel channel) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return 2;
    const auto limit_files_to = [&old](rlim_t bytes) {
      const rlimit small{bytes, old.rlim_max};
      return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    };
    auto store = Store(true, kDefaultSpoolLimit, 1000);
    // The spool cannot even be made.
    if (!limit_files_to(100)) return 3;
    for (int i = 0; i < 200; ++i) store->Count(true, 8);
    if (std::filesystem::exists(SpoolPath()) && std::filesystem::file_size(SpoolPath()) != 0) return 4;
    if (::setrlimit(RLIMIT_FSIZE, &old) != 0) return 5;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (ReadSpool(SpoolPath()).value().entries.size() < 200 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!channel.TellParent() || !channel.WaitForParent()) return 6;
    // Now the spool is as large as it may grow: the next hits wait again.
    if (!limit_files_to(std::filesystem::file_size(SpoolPath()))) return 7;
    for (int i = 0; i < 100; ++i) store->Count(true, 8);
    if (!channel.TellParent() || !channel.WaitForParent(60000)) return 8;
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  EXPECT_EQ(Spool().entries.size(), 200u) << "the hits held reached the spool once it took them";
  EXPECT_EQ(ReadMetrics(Metrics()).spool_held - before.spool_held, 200u);
  ASSERT_TRUE(child.TellChild());
  ASSERT_TRUE(child.WaitForChild());
  server_.Start();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Counter(8) != "000000300" && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Counter(8), "000000300");
  ASSERT_TRUE(child.TellChild());
  EXPECT_EQ(child.Wait(), 0);
  const MetricsSnapshot after = ReadMetrics(Metrics());
  EXPECT_EQ(after.spool_held - before.spool_held, 300u);
  EXPECT_EQ(after.spool_lost, before.spool_lost);
  EXPECT_EQ(Counter(8), "000000300") << "none counted twice";
}

// Past the bound of hits held in memory, and with the process that held
// them, hits are lost: counted, and said.
TEST_F(RedisSpoolTest, HitsHeldPastTheBoundOrWithTheProcessAreLostAndCounted) {
  const MetricsSnapshot before = ReadMetrics(Metrics());
  server_.Stop();
  testing::ForkedChild child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    limit.rlim_cur = 100;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    testing::ErrorCapture errors;
    {
      auto store = Store(true, kDefaultSpoolLimit, 10);
      for (int i = 0; i < 15; ++i) store->Count(true, 9);
    }
    if (errors.Count("reached their bound") == 0) return 4;
    return errors.Count("10 hits held in memory LOST") == 1 ? 0 : 5;
  });
  EXPECT_EQ(child.Wait(), 0);
  const MetricsSnapshot after = ReadMetrics(Metrics());
  EXPECT_EQ(after.spool_held - before.spool_held, 10u);
  EXPECT_EQ(after.spool_lost - before.spool_lost, 15u);
  EXPECT_EQ(after.store_failures - before.store_failures, 15u);
}

}  // namespace
}  // namespace tolvexap
