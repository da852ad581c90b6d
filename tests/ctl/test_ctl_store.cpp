// tolvexapctl on a Redis store, as the real program, against a redis-server
// of the test's own: the counter commands, edits while threads count, the
// log commands and log export beside the file store's own log, store copy
// between the two stores, and the statuses of bad addresses, password files
// and stores that cannot be reached.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classlib/datetime.h"
#include "classlib/hostlog.h"
#include "counter/counterfile.h"
#include "store/redisstore.h"
#include "counter/store.h"
#include "store/storeaddress.h"
#include "ctl/edit_rounds.h"
#include "ctl/run_ctl.h"
#include "support/redis_server.h"
#include "support/server_fixture.h"
#include "support/tempdir.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CtlOptions;
using testing::CtlRun;
using testing::RedisServer;
using testing::RedisServerOptions;
using testing::RedisValue;
using testing::RunCtl;
using testing::TempDataDir;
using testing::edits::Accounted;
using testing::edits::Answers;
using testing::edits::ChangesIn;
using testing::edits::CsvOf;
using testing::edits::Describe;
using testing::edits::EditRounds;
using testing::edits::kHitCounters;
using testing::edits::kImportCounter;
using testing::edits::kResetCounter;
using testing::edits::kSetCounter;
using testing::edits::Lines;
using testing::edits::Sequence;

constexpr std::size_t kSlots = 256;

std::string Nine(std::int64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%09lld", static_cast<long long>(value));
  return text;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A variable of the environment the tool inherits, for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class CtlRedisTest : public ::testing::Test {
 protected:
  std::string Url(const std::string& prefix = "t") const { return redis_.Address(prefix); }
  std::string Key(const std::string& name, const std::string& prefix = "t") const {
    return "{" + prefix + "}:" + name;
  }

  // The tool on the test's Redis store.
  CtlRun Ctl(std::vector<std::string> args, const CtlOptions& options = {}) const {
    args.insert(args.begin(), {"--store", Url()});
    return RunCtl(args, options);
  }

  // The counters hash as it stands: field -> bytes; empty when there is none.
  std::map<std::size_t, std::string> Fields(const std::string& prefix = "t") const {
    const RedisValue all = redis_.Command({"HGETALL", Key("counters", prefix)});
    std::map<std::size_t, std::string> fields;
    for (std::size_t i = 0; i + 1 < all.elements.size(); i += 2) {
      fields[std::stoul(all.elements[i].text)] = all.elements[i + 1].text;
    }
    return fields;
  }
  void SetFields(const std::map<std::size_t, std::string>& fields, const std::string& prefix = "t") const {
    redis_.Command({"DEL", Key("counters", prefix)});
    for (const auto& [slot, bytes] : fields) redis_.Command({"HSET", Key("counters", prefix), std::to_string(slot), bytes});
  }
  // The records of a month's stream, in order.
  std::vector<std::string> Records(const std::string& yyyymm, const std::string& prefix = "t") const {
    const RedisValue entries = redis_.Command({"XRANGE", Key("log:" + yyyymm, prefix), "-", "+"});
    std::vector<std::string> records;
    for (const RedisValue& entry : entries.elements) records.push_back(entry.elements.at(1).elements.at(1).text);
    return records;
  }

  std::unique_ptr<TRedisStore> Store(const std::string& prefix = "t") const {
    return std::make_unique<TRedisStore>(ParseStoreAddress(Url(prefix)));
  }

  fs::path ScratchFile(const std::string& name, const std::string& text) const {
    const fs::path path = scratch_.Path() / name;
    WriteFile(path, text);
    return path;
  }

  RedisServer redis_;
  TempDataDir scratch_;
  TempDataDir data_;  // the file store's, and the data directory in force
};

// ---------------------------------------------------------------------------
// The counter commands.

// Reading: the same tables as from a counter file holding the same text.
TEST_F(CtlRedisTest, GetListAndExportReadTheFields) {
  SetFields({{3, Nine(42)}, {7, "  17"}, {200, Nine(999999999)}});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"get", "3", "7", "200", "0"}, "  3  42\n  7  17\n200  999999999\n  0  0\n"},
      {{"get", "--format", "csv", "7", "3"}, "counter,value\n7,17\n3,42\n"},
      {{"list"}, "  3  42\n  7  17\n200  999999999\n"},
      {{"list", "--format", "json"},
       "[\n  {\"counter\": 3, \"value\": 42},\n  {\"counter\": 7, \"value\": 17},\n  {\"counter\": 200, \"value\": "
       "999999999}\n]\n"},
  };
  for (const Case& c : cases) {
    const CtlRun run = Ctl(c.args);
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, "");
  }
  std::array<std::int64_t, kSlots> expected{};
  expected[3] = 42;
  expected[7] = 17;
  expected[200] = 999999999;
  EXPECT_EQ(Ctl({"export"}).out, CsvOf(expected));
  EXPECT_EQ(Lines(Ctl({"list", "--all"}).out).size(), kSlots);
  // Reading writes nothing, and a store without counters reads all zero.
  EXPECT_EQ(Fields(), (std::map<std::size_t, std::string>{{3, Nine(42)}, {7, "  17"}, {200, Nine(999999999)}}));
  SetFields({});
  const CtlRun fresh = Ctl({"list"});
  EXPECT_EQ(fresh.status, 0) << Describe(fresh);
  EXPECT_EQ(fresh.out, "");
  EXPECT_TRUE(Fields().empty());
}

// set, reset and import change the fields they name and no other; missing
// counters are made as a first hit makes them.
TEST_F(CtlRedisTest, SetResetAndImportWriteOnlyTheirFields) {
  SetFields({{5, Nine(1234)}, {6, "junk"}, {7, Nine(7)}});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::map<std::size_t, std::string> fields;  // the whole hash afterwards
  };
  const Case cases[] = {
      {{"set", "200", "77"}, "counter 200: 0 -> 77\n", {{5, Nine(1234)}, {6, "junk"}, {7, Nine(7)}, {200, Nine(77)}}},
      {{"reset", "5"}, "counter 5: 1234 -> 0\n", {{5, Nine(0)}, {6, "junk"}, {7, Nine(7)}, {200, Nine(77)}}},
      {{"set", "6", "999999999"},
       "counter 6: 0 -> 999999999\n",
       {{5, Nine(0)}, {6, Nine(999999999)}, {7, Nine(7)}, {200, Nine(77)}}},
  };
  for (const Case& c : cases) {
    const CtlRun run = Ctl(c.args);
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(Fields(), c.fields) << ::testing::PrintToString(c.args);
  }

  SetFields({});
  const CtlRun made = Ctl({"set", "9", "123"});
  ASSERT_EQ(made.status, 0) << Describe(made);
  EXPECT_EQ(Lines(made.out).at(0), "counter 9: 0 -> 123");
  EXPECT_NE(made.out.find("made counters of redis://127.0.0.1:"), std::string::npos) << made.out;
  std::map<std::size_t, std::string> fresh;
  for (std::size_t slot = 0; slot < kSlots; ++slot) fresh[slot] = slot == 9 ? Nine(123) : Nine(0);
  EXPECT_EQ(Fields(), fresh);
  // A hit counts on from there.
  EXPECT_EQ(Store()->Count(true, 9), Nine(124));

  // Import all 256, then the export back: every field in standard form.
  const CtlRun exported = Ctl({"export", "--format", "json"});
  ASSERT_EQ(exported.status, 0) << Describe(exported);
  const CtlRun scrambled = Ctl({"import", ScratchFile("other.csv", CsvOf(Sequence(1000))).string()});
  ASSERT_EQ(scrambled.status, 0) << Describe(scrambled);
  EXPECT_EQ(ChangesIn(scrambled.out).size(), kSlots);
  EXPECT_EQ(Fields().at(255), Nine(1255));
  const CtlRun restored = Ctl({"import", ScratchFile("backup.json", exported.out).string()});
  ASSERT_EQ(restored.status, 0) << Describe(restored);
  EXPECT_NE(restored.out.find(": 256 counters, 256 changed"), std::string::npos) << restored.out;
  fresh[9] = Nine(124);
  EXPECT_EQ(Fields(), fresh);
}

TEST_F(CtlRedisTest, CheckAndRepairOddFields) {
  struct Case {
    std::size_t slot;
    std::string field;
    std::string says;      // check's line of it
    std::string repaired;  // the field after repair
  };
  const Case cases[] = {
      {10, "42", "slot 10: odd: \"42\": not nine digits and a NUL, read as 42", Nine(42)},
      {11, "   7", "slot 11: odd: \"   7\"", Nine(7)},
      {12, "garbage", "slot 12: unreadable: \"garbage\": no number at its start, read as 0", Nine(0)},
      {13, "1500000000", "slot 13: odd: \"1500000000\"", Nine(999999999)},
      {14, "-3", "slot 14: odd: \"-3\": negative, read as 0", Nine(0)},
      // Past its 16 bytes a field is not read, as a hit does not read it.
      {15, std::string(16, '0') + "42", "slot 15: odd: \"" + std::string(16, '0') + "\"", Nine(0)},
  };
  std::map<std::size_t, std::string> fields = {{1, Nine(5)}, {2, ""}};
  for (const Case& c : cases) fields[c.slot] = c.field;
  SetFields(fields);

  CtlRun check = Ctl({"check"});
  EXPECT_EQ(check.status, 1) << Describe(check);
  for (const Case& c : cases) EXPECT_NE(check.out.find(c.says), std::string::npos) << c.says << "\n" << check.out;
  EXPECT_NE(check.out.find("slots: 250 standard (249 never counted), 5 odd, 1 unreadable"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("8 of 256 fields present"), std::string::npos) << check.out;
  EXPECT_EQ(Fields(), fields);

  CtlRun repair = Ctl({"repair"});
  EXPECT_EQ(repair.status, 1) << Describe(repair);
  EXPECT_EQ(Fields(), fields);
  repair = Ctl({"repair", "--yes"});
  EXPECT_EQ(repair.status, 0) << Describe(repair);
  EXPECT_NE(repair.out.find("6 slots rewritten"), std::string::npos) << repair.out;
  for (const Case& c : cases) fields[c.slot] = c.repaired;
  EXPECT_EQ(Fields(), fields);
  check = Ctl({"check"});
  EXPECT_EQ(check.status, 0) << Describe(check);
  EXPECT_NE(check.out.find("check: all standard"), std::string::npos) << check.out;

  SetFields({});
  check = Ctl({"check"});
  EXPECT_EQ(check.status, 0) << Describe(check);
  EXPECT_NE(check.out.find(": missing; every counter reads 0"), std::string::npos) << check.out;
  EXPECT_NE(Ctl({"repair", "--yes"}).out.find(": missing; nothing to repair"), std::string::npos);
  EXPECT_TRUE(Fields().empty());
}

// Threads of this process hitting the three counters of kHitCounters
// through a store as fast as it answers, each answer kept, until Stop or
// `max_hits` each. Stopped and joined on every path.
class Hitters {
 public:
  Hitters(TRedisStore& store, int threads, int max_hits) : answers_(static_cast<std::size_t>(threads)) {
    for (int thread = 0; thread < threads; ++thread) {
      threads_.emplace_back([this, &store, thread, max_hits] {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        Answers& mine = answers_[static_cast<std::size_t>(thread)];
        for (int i = 0; i < max_hits && !stop_ && std::chrono::steady_clock::now() < deadline; ++i) {
          const std::size_t counter = kHitCounters[static_cast<std::size_t>(i + thread) % kHitCounters.size()];
          const std::string text = store.Count(true, static_cast<std::int32_t>(counter));
          if (!testing::IsNineDigits(text)) {
            ++failures_;
            return;
          }
          mine[counter].push_back(std::atoll(text.c_str()));
          if (i == 0) ++started_;
        }
      });
    }
  }
  ~Hitters() { Stop(); }
  Hitters(const Hitters&) = delete;
  Hitters& operator=(const Hitters&) = delete;

  // Until every thread has had an answer, or one failed.
  void WaitUntilStarted() const {
    while (started_ < static_cast<int>(answers_.size()) && failures_ == 0) std::this_thread::yield();
  }
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int Failures() const { return failures_; }
  // REQUIRES: stopped. Every thread's answers, by counter.
  Answers All() const {
    Answers all;
    for (const Answers& mine : answers_) {
      for (const auto& [counter, values] : mine) all[counter].insert(all[counter].end(), values.begin(), values.end());
    }
    return all;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::atomic<int> failures_{0};
  std::vector<Answers> answers_;
  std::vector<std::thread> threads_;
};

// Threads of this process hit three counters through the Redis store as
// fast as it answers while rounds of set, reset and import run: every hit
// is accounted for exactly between the edits, and no edit is undone.
TEST_F(CtlRedisTest, EditsWhileThreadsCountLoseNothing) {
  constexpr int kThreads = 3;
  constexpr int kMaxHits = 40000;  // per thread
  const std::map<std::size_t, std::int64_t> initial = {{kSetCounter, 5}, {kImportCounter, 1000}};
  for (const auto& [counter, value] : initial) {
    ASSERT_EQ(Ctl({"set", std::to_string(counter), std::to_string(value)}).status, 0);
  }
  const std::unique_ptr<TRedisStore> store = Store();
  Hitters hitters(*store, kThreads, kMaxHits);
  std::this_thread::sleep_for(100ms);
  EditRounds rounds({"--store", Url()}, scratch_.Path(), initial);
  EXPECT_TRUE(rounds.Run(10));
  hitters.Stop();
  EXPECT_EQ(hitters.Failures(), 0);

  Answers all = hitters.All();
  const std::map<std::size_t, std::string> fields = Fields();
  for (const std::size_t counter : kHitCounters) {
    testing::edits::History& history = rounds.Of(counter);
    history.final_value = std::atoll(fields.at(counter).c_str());
    EXPECT_GT(all[counter].size(), 100u) << "counter " << counter;
    EXPECT_TRUE(Accounted(history, all[counter])) << "counter " << counter;
  }
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (std::find(kHitCounters.begin(), kHitCounters.end(), slot) != kHitCounters.end()) continue;
    EXPECT_EQ(fields.at(slot), Nine(rounds.LastImport()[slot])) << "slot " << slot;
  }
}

// Four threads hit three counters through the Redis store without any
// pause while import sets all 256 again and again: an import writes what
// it decided in one call, whatever the hits do meanwhile, so each one
// succeeds, and every hit is accounted for between the values it found and
// left.
TEST_F(CtlRedisTest, ImportWhileFourThreadsHitWithoutPauseLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kImports = 5;
  constexpr int kMaxHits = 200000;  // per thread
  const std::unique_ptr<TRedisStore> store = Store();
  ASSERT_EQ(store->Count(true, 0), Nine(0));  // the hash made, all zero
  Hitters hitters(*store, kThreads, kMaxHits);
  hitters.WaitUntilStarted();

  std::map<std::size_t, testing::edits::History> histories;
  std::array<std::int64_t, kSlots> last{};
  bool imported_all = true;
  for (int round = 0; round < kImports; ++round) {
    last = testing::edits::ImportValues(round);
    const fs::path file = ScratchFile("import" + std::to_string(round) + ".csv", CsvOf(last));
    const CtlRun run = Ctl({"import", file.string()});
    EXPECT_EQ(run.status, 0) << Describe(run);
    if (run.status != 0) {
      imported_all = false;
      break;
    }
    EXPECT_NE(run.out.find("imported " + file.string() + ": 256 counters, "), std::string::npos) << run.out;
    const auto changes = ChangesIn(run.out);
    for (const std::size_t counter : kHitCounters) {
      const auto found = changes.find(counter);
      histories[counter].edits.push_back(found != changes.end()
                                             ? found->second
                                             : testing::edits::Change{last[counter], last[counter]});
    }
  }
  hitters.Stop();
  EXPECT_EQ(hitters.Failures(), 0);
  if (!imported_all) return;

  Answers all = hitters.All();
  const std::map<std::size_t, std::string> fields = Fields();
  for (const std::size_t counter : kHitCounters) {
    testing::edits::History& history = histories[counter];
    history.final_value = std::atoll(fields.at(counter).c_str());
    EXPECT_TRUE(Accounted(history, all[counter])) << "counter " << counter;
  }
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (std::find(kHitCounters.begin(), kHitCounters.end(), slot) != kHitCounters.end()) continue;
    EXPECT_EQ(fields.at(slot), Nine(last[slot])) << "slot " << slot;
  }
}

// ---------------------------------------------------------------------------
// The log commands.

TWebRequest Request(int i) {
  TRequestFields fields;
  fields.remote_addr = "192.0.2." + std::to_string(i % 7);
  fields.remote_host = i % 3 == 0 ? "client.example" : "";
  fields.user_agent = i % 4 == 0 ? "Agent\r\xff" : "Agent/" + std::to_string(i % 3);
  fields.from = i % 5 == 0 ? "me@example.org" : "";
  fields.referer = i % 2 == 0 ? "http://example.org/" + std::to_string(i % 4) : "";
  return TWebRequest(std::move(fields));
}

// The same hits counted and logged by the file store and by the Redis
// store: log export of the Redis store gives the file store's a_YYYYMM.log
// byte for byte, and the log commands read the same figures from both.
TEST_F(CtlRedisTest, LogExportIsTheFileStoresLog) {
  const std::unique_ptr<TCounterStore> file_store = MakeFileStore();
  const std::unique_ptr<TRedisStore> redis_store = Store();
  for (int i = 0; i < 60; ++i) {
    // In time order, as live hits come: export puts a log in time order.
    const int k = i < 40 ? i : i - 40;
    const TDateTime when{2024, i < 40 ? 2 : 3, 1 + k / 2, (k % 2) * 12 + (k / 2) % 12, i % 60, (i * 7) % 60};
    const bool increment = i % 9 != 0;
    const std::int32_t number = i % 3 == 0 ? 300 : i % 3;
    EXPECT_EQ(file_store->CountAndLog(increment, number, when, Request(i)),
              redis_store->CountAndLog(increment, number, when, Request(i)));
  }
  const std::string file_log = testing::ReadWholeFile(data_.File("a_202402.log"));
  ASSERT_FALSE(file_log.empty());
  const std::vector<std::string> file_store_args = {"--data-dir", data_.Path().string()};

  for (const std::string month : {"202402", "202403"}) {
    const std::string expected = testing::ReadWholeFile(data_.File("a_" + month + ".log"));
    const CtlRun from_redis = Ctl({"log", "export", "--month", month});
    EXPECT_EQ(from_redis.status, 0) << Describe(from_redis);
    EXPECT_EQ(from_redis.out, expected) << month;
    std::vector<std::string> args = file_store_args;
    args.insert(args.end(), {"log", "export", "--month", month});
    EXPECT_EQ(RunCtl(args).out, expected) << month;
  }
  EXPECT_EQ(Records("202402").size(), 40u);

  // The same figures, whichever store they are read from.
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"log", "summary", "--month", "202402", "--by", "counter", "--format", "csv"},
           {"log", "summary", "--month", "202403", "--by", "agent", "--format", "csv"}}) {
    std::vector<std::string> args = file_store_args;
    args.insert(args.end(), command.begin(), command.end());
    const CtlRun from_file = RunCtl(args);
    const CtlRun from_redis = Ctl(command);
    EXPECT_EQ(from_redis.status, 0) << Describe(from_redis);
    EXPECT_EQ(from_redis.out, from_file.out) << ::testing::PrintToString(command);
    EXPECT_GT(Lines(from_redis.out).size(), 2u) << from_redis.out;
  }
  const CtlRun check = Ctl({"log", "check", "--month", "202402"});
  EXPECT_EQ(check.status, 0) << Describe(check);
  EXPECT_EQ(check.out, "{t}:log:202402: 40 well-formed records, 0 problems\n");

  // The report of both months, the same page but for the logs' names.
  std::vector<std::string> report_args = file_store_args;
  report_args.insert(report_args.end(), {"log", "report", "--from", "2024-02-01", "--to", "2024-03-31"});
  const CtlRun file_report = RunCtl(report_args);
  CtlRun redis_report = Ctl({"log", "report", "--from", "2024-02-01", "--to", "2024-03-31"});
  EXPECT_EQ(redis_report.status, 0) << Describe(redis_report);
  for (const std::string month : {"202402", "202403"}) {
    const std::string name = "{t}:log:" + month;
    const std::size_t at = redis_report.out.find(name);
    ASSERT_NE(at, std::string::npos) << month;
    redis_report.out.replace(at, name.size(), "a_" + month + ".log");
  }
  EXPECT_EQ(redis_report.out, file_report.out);
  EXPECT_NE(file_report.out.find("<dt>Hits</dt><dd>60</dd>"), std::string::npos) << file_report.out;

  // To a file: a new one, or with --force over an existing one.
  const fs::path out = scratch_.Path() / "export.log";
  CtlRun to_file = Ctl({"log", "export", "--month", "202402", "-o", out.string()});
  EXPECT_EQ(to_file.status, 0) << Describe(to_file);
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(testing::ReadWholeFile(out), file_log);
  WriteFile(out, "older");
  to_file = Ctl({"log", "export", "--month", "202402", "-o", out.string()});
  EXPECT_EQ(to_file.status, 73) << Describe(to_file);
  EXPECT_EQ(to_file.ErrorLines(), 1u) << Describe(to_file);
  EXPECT_NE(to_file.err.find("give --force"), std::string::npos) << to_file.err;
  EXPECT_EQ(testing::ReadWholeFile(out), "older");
  to_file = Ctl({"log", "export", "--month", "202402", "-o", out.string(), "--force"});
  EXPECT_EQ(to_file.status, 0) << Describe(to_file);
  EXPECT_EQ(testing::ReadWholeFile(out), file_log);

  // A month without a log, on either store: 66, and no file made.
  const fs::path none = scratch_.Path() / "none.log";
  std::vector<std::string> args = file_store_args;
  args.insert(args.end(), {"log", "export", "--month", "203001", "-o", none.string()});
  for (const CtlRun& run : {Ctl({"log", "export", "--month", "203001", "-o", none.string()}), RunCtl(args),
                            Ctl({"log", "summary", "--month", "203001"})}) {
    EXPECT_EQ(run.status, 66) << Describe(run);
    EXPECT_EQ(run.ErrorLines(), 1u) << Describe(run);
    EXPECT_FALSE(fs::exists(none));
  }
}

// ---------------------------------------------------------------------------
// store copy.

// A data directory as a file store leaves it, with what a copy must carry
// as it stands: never-counted slots, odd text, a torn last record, stray
// empty lines, bytes of any value.
void PlantFileStore(const TempDataDir& dir) {
  std::string counters(kSlots * 16, '\0');
  const std::map<std::size_t, std::string> slots = {
      {0, Nine(1)}, {5, Nine(42)}, {6, "  17"}, {200, Nine(999999999)}, {255, "0000000000000042"}};
  for (const auto& [slot, text] : slots) counters.replace(slot * 16, text.size(), text);
  dir.Write("cntfile", {counters.begin(), counters.end()});
  const std::string record = "2024/02/01 10:00:00 5/000000042\nIP = 192.0.2.1\nAGENT = a\r\xff\n\n";
  WriteFile(dir.File("a_202401.log"), "2024/01/31 23:59:59 1/000000001\n\n");
  WriteFile(dir.File("a_202402.log"), record + "\n\n" + record + "2024/02/03 10:0\n\n" + record + "2024/02/29 23:5");
}

const char* const kCopiedNames[] = {"cntfile", "a_202401.log", "a_202402.log"};

// file -> Redis -> Redis under another prefix -> file: the same bytes, with
// each closed record one entry of the stream and the torn tail one more.
TEST_F(CtlRedisTest, StoreCopyThereAndBackGivesTheSameBytes) {
  PlantFileStore(data_);
  const TempDataDir back;
  const std::string from = "file:" + data_.Path().string();
  const std::string to = "file:" + back.Path().string();
  for (const auto& [source, target] : std::vector<std::pair<std::string, std::string>>{
           {from, Url("one")}, {Url("one"), Url("two")}, {Url("two"), to}}) {
    const CtlRun run = RunCtl({"store", "copy", "--from", source, "--to", target});
    ASSERT_EQ(run.status, 0) << source << " -> " << target << "\n" << Describe(run);
    EXPECT_EQ(run.err, "") << "quiet unless on a terminal";
    EXPECT_NE(run.out.find("256 counters, 2 months of log, 7 records"), std::string::npos) << run.out;
  }
  for (const char* name : kCopiedNames) {
    EXPECT_EQ(testing::ReadWholeFile(back.File(name)), testing::ReadWholeFile(data_.File(name))) << name;
  }
  const std::vector<std::string> records = Records("202402", "one");
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[1], "\n\n");
  EXPECT_EQ(records[3], "2024/02/03 10:0\n\n");
  EXPECT_EQ(records[5], "2024/02/29 23:5");
  EXPECT_EQ(Fields("two").at(6), "  17");
  EXPECT_EQ(Fields("two").at(1), "");
  EXPECT_EQ(Records("202402", "two"), records);
  // The store it made counts on by the file store's rule.
  EXPECT_EQ(Store("two")->Count(true, 6), Nine(18));
  EXPECT_EQ(Store("two")->Count(true, 1), Nine(1));
  // A field keeps a slot's text only: bytes past its NUL are said to be left.
  const TempDataDir tails;
  std::string counters(kSlots * 16, '\0');
  counters.replace(9 * 16, 16, Nine(3) + '\0' + "tail!!");
  tails.Write("cntfile", {counters.begin(), counters.end()});
  const CtlRun cut = RunCtl({"store", "copy", "--from", "file:" + tails.Path().string(), "--to", Url("tails")});
  EXPECT_EQ(cut.status, 0) << Describe(cut);
  EXPECT_EQ(cut.ErrorLines(), 1u) << Describe(cut);
  EXPECT_NE(cut.err.find("slot 9: bytes past the text's NUL not carried"), std::string::npos) << cut.err;
  EXPECT_EQ(Fields("tails").at(9), Nine(3));
}

// A target that holds counters or any log is refused with nothing written;
// --force replaces all of it, months the source lacks included.
TEST_F(CtlRedisTest, StoreCopyRefusesATargetInUseUnlessForced) {
  PlantFileStore(data_);
  const std::string source = "file:" + data_.Path().string();
  struct Target {
    const char* what;
    std::function<std::string()> plant;  // returns the address
    std::function<std::string()> state;  // what must not change when refused
  };
  const TempDataDir counters_only;
  const TempDataDir log_only;
  const std::vector<Target> targets = {
      {"redis with counters",
       [&] {
         SetFields({{7, Nine(7)}}, "c");
         return Url("c");
       },
       [&] { return ::testing::PrintToString(Fields("c")); }},
      {"redis with a log",
       [&] {
         redis_.Command({"XADD", Key("log:202001", "l"), "*", "r", "2020/01/01 00:00:00 1/000000001\n\n"});
         return Url("l");
       },
       [&] { return ::testing::PrintToString(Records("202001", "l")) + ::testing::PrintToString(Fields("l")); }},
      {"file with a counter file",
       [&] {
         counters_only.Write("cntfile", {'1'});
         return "file:" + counters_only.Path().string();
       },
       [&] { return testing::ReadWholeFile(counters_only.File("cntfile")); }},
      {"file with a log",
       [&] {
         WriteFile(log_only.File("a_202001.log"), "x");
         return "file:" + log_only.Path().string();
       },
       [&] { return testing::ReadWholeFile(log_only.File("a_202001.log")); }},
  };
  for (const Target& target : targets) {
    SCOPED_TRACE(target.what);
    const std::string address = target.plant();
    const std::string before = target.state();
    const CtlRun refused = RunCtl({"store", "copy", "--from", source, "--to", address});
    EXPECT_EQ(refused.status, 73) << Describe(refused);
    EXPECT_EQ(refused.ErrorLines(), 1u) << Describe(refused);
    EXPECT_NE(refused.err.find("give --force"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(target.state(), before);

    const CtlRun forced = RunCtl({"store", "copy", "--from", source, "--to", address, "--force"});
    EXPECT_EQ(forced.status, 0) << Describe(forced);
  }
  EXPECT_EQ(Fields("c").at(7), "");
  EXPECT_EQ(Fields("c").at(5), Nine(42));
  EXPECT_TRUE(Records("202001", "l").empty());
  EXPECT_EQ(Records("202402", "l").size(), 6u);
  for (const TempDataDir* dir : {&counters_only, &log_only}) {
    for (const char* name : kCopiedNames) {
      EXPECT_EQ(testing::ReadWholeFile(dir->File(name)), testing::ReadWholeFile(data_.File(name))) << name;
    }
  }
  EXPECT_FALSE(fs::exists(log_only.File("a_202001.log")));

  // Both ends the same store.
  const CtlRun same = RunCtl({"store", "copy", "--from", Url("c"), "--to", Url("c")});
  EXPECT_EQ(same.status, 2) << Describe(same);
}

// On a terminal, standard error shows the records copied per month.
TEST_F(CtlRedisTest, StoreCopyShowsProgressOnATerminal) {
  PlantFileStore(data_);
  const CtlRun run = testing::RunCtlOnTerminal(
      {"store", "copy", "--from", "file:" + data_.Path().string(), "--to", Url()}, "\x01 never asked", "");
  EXPECT_EQ(run.status, 0) << Describe(run);
  for (const char* line : {"copied 202401: 1 records", "copied 202402: 6 records"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

// ---------------------------------------------------------------------------
// Addresses, passwords and stores out of reach.

std::uint16_t ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(CtlStoreAddress, BadAddressesPasswordsAndUnreachableStoresGetTheirStatus) {
  const std::string password = "s3cret-Pw";
  const std::string wrong = "wr0ng-Pw";
  RedisServerOptions with_password;
  with_password.password = password;
  const RedisServer redis(with_password);
  const TempDataDir files;
  WriteFile(files.File("pass"), password + "\n");
  WriteFile(files.File("wrong"), wrong + "\n");
  WriteFile(files.File("empty"), "");
  WriteFile(files.File("two"), password + "\n" + password + "\n");
  const std::string url = redis.Address("t");
  const std::string closed = "redis://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/0";
  const std::string pass = files.File("pass").string();
  const std::string target = "file:" + files.Path().string();

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--store", "http://127.0.0.1/", "get", "1"}, {}, 2, "--store"},
      {{"--store", url + "&colour=blue", "get", "1"}, {}, 2, "--store"},
      {{"--store", "redis://user:" + password + "@127.0.0.1/", "get", "1"}, {}, 2, "--store"},
      {{"get", "1"}, {{"TOLVEXAP_STORE", "gopher://x"}}, 2, "TOLVEXAP_STORE"},
      {{"store", "copy", "--from", "redis://", "--to", target}, {}, 2, "--from"},
      // A user without a password file would be the default user.
      {{"--store", "redis://counter@127.0.0.1:" + std::to_string(redis.Port()) + "/0?prefix=t", "get", "1"},
       {},
       2,
       "--store: store address redis://counter@127.0.0.1:"},
      {{"get", "1"},
       {{"TOLVEXAP_STORE", "redis://counter@127.0.0.1:" + std::to_string(redis.Port())}},
       2,
       "names the user \"counter\" but no password file is given"},
      {{"--store", url, "--store-password-file", files.File("missing").string(), "get", "1"}, {}, 66, "missing"},
      // Read, but no password in it: a bad setting.
      {{"--store", url, "--store-password-file", files.File("empty").string(), "get", "1"}, {}, 2, "empty"},
      {{"--store", url, "--store-password-file", files.File("two").string(), "get", "1"}, {}, 2, "more than one line"},
      {{"get", "1"}, {{"TOLVEXAP_STORE", url}, {"TOLVEXAP_STORE_PASSWORD_FILE", files.File("nope").string()}}, 66,
       "nope"},
      {{"--store", closed, "get", "1"}, {}, 69, closed},
      {{"--store", closed, "log", "export", "--month", "202402"}, {}, 69, closed},
      {{"store", "copy", "--from", closed, "--to", target}, {}, 69, closed},
      {{"--store", url, "set", "1", "5"}, {}, 69, url},
      {{"--store", url, "--store-password-file", files.File("wrong").string(), "get", "1"}, {}, 69, url},
      {{"--store", url, "--store-password-file", pass, "set", "1", "5"}, {}, 0, ""},
      // The command line wins over the environment.
      {{"--store", url, "--store-password-file", pass, "get", "1"},
       {{"TOLVEXAP_STORE", "gopher://x"}, {"TOLVEXAP_STORE_PASSWORD_FILE", files.File("wrong").string()}}, 0, ""},
      {{"get", "1"}, {{"TOLVEXAP_STORE", url}, {"TOLVEXAP_STORE_PASSWORD_FILE", pass}}, 0, ""},
      {{"store", "copy", "--from", url, "--to", target, "--from-password-file", pass}, {}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    const CtlRun run = RunCtl(c.args);
    const std::string what = ::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env);
    EXPECT_EQ(run.status, c.status) << what << "\n" << Describe(run);
    for (const std::string& secret : {password, wrong}) {
      EXPECT_EQ((run.out + run.err).find(secret), std::string::npos) << what << ": the password shown\n"
                                                                      << Describe(run);
    }
    if (c.status == 0) continue;
    EXPECT_EQ(run.ErrorLines(), 1u) << what << "\n" << Describe(run);
    EXPECT_EQ(run.err.rfind("tolvexapctl: ", 0), 0u) << what << "\n" << Describe(run);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << what << "\n" << Describe(run);
  }
  EXPECT_EQ(redis.Command({"HGET", "{t}:counters", "1"}).text, Nine(5));
  EXPECT_EQ(testing::ReadWholeFile(files.File("cntfile")).substr(16, 10), Nine(5) + '\0');

  // The Unix socket reaches the same store; file:DIR is the data directory,
  // and another --data-dir beside it is refused.
  const CtlRun unix_socket = RunCtl(
      {"--store", "redis+unix://" + redis.SocketPath() + "?prefix=t", "--store-password-file", pass, "get", "1"});
  EXPECT_EQ(unix_socket.status, 0) << Describe(unix_socket);
  EXPECT_EQ(unix_socket.out, "  1  5\n");
  EXPECT_EQ(RunCtl({"--store", target, "get", "1"}).out, "  1  5\n");
  const CtlRun both = RunCtl({"--store", target, "--data-dir", "/nonexistent", "get", "1"});
  EXPECT_EQ(both.status, 2) << Describe(both);
  EXPECT_EQ(both.ErrorLines(), 1u) << Describe(both);
}

// The ACL rule README.md gives, its words for the user "counter", password
// `password` and prefix `prefix`.
std::vector<std::string> ReadmeAclRule(const std::string& password, const std::string& prefix) {
  std::ifstream readme(TOLVEXAP_README);
  std::vector<std::string> words;
  for (std::string line; std::getline(readme, line);) {
    const std::size_t at = line.find("`ACL SETUSER counter ");
    if (at == std::string::npos) continue;
    std::istringstream rule(line.substr(at + 1, line.find('`', at + 1) - at - 1));
    for (std::string word; rule >> word;) {
      if (word == ">PASSWORD") word = ">" + password;
      if (word == "~{site}:*") word = "~{" + prefix + "}:*";
      words.push_back(word);
    }
  }
  return words;
}

// A user with exactly the README's ACL counts, has the producers trimmed,
// and does the tool's work: nothing it needs is refused.
TEST(CtlStoreAcl, TheReadmesUserCountsTrimsAndDoesTheToolsWork) {
  const std::string password = "acl-Pw-9";
  const RedisServer redis;
  const std::vector<std::string> rule = ReadmeAclRule(password, "t");
  ASSERT_GT(rule.size(), 10u) << "no ACL rule in " << TOLVEXAP_README;
  const RedisValue made = redis.Command(rule);
  ASSERT_EQ(made.text, "OK") << made.text;
  // A producer unused for long, which the first hit's trimming removes.
  ASSERT_FALSE(redis.Command({"HSET", "{t}:producers", "77", "1:1"}).IsError());
  const std::string url = "redis://counter@127.0.0.1:" + std::to_string(redis.Port()) + "/0?prefix=t";
  {
    TReportCapture errors;
    TStoreAddress address = ParseStoreAddress(url);
    address.password = password;
    TRedisStore store(std::move(address));
    TRequestFields fields;
    fields.remote_addr = "192.0.2.4";
    const TWebRequest request(std::move(fields));
    EXPECT_EQ(store.Count(true, 1), Nine(0));
    EXPECT_EQ(store.Count(true, 1), Nine(1));
    EXPECT_EQ(store.CountAndLog(true, 1, TDateTime{2024, 2, 29, 12, 0, 0}, request), Nine(2));
    EXPECT_EQ(errors.Lines(), std::vector<std::string>{});
  }
  EXPECT_TRUE(redis.Command({"HGET", "{t}:producers", "77"}).IsNil()) << "not trimmed";

  const TempDataDir files;
  const std::string pass = files.File("pass").string();
  WriteFile(pass, password + "\n");
  const TempDataDir copy;
  const std::string target = "file:" + copy.Path().string();
  const std::vector<std::vector<std::string>> commands = {
      {"--store", url, "--store-password-file", pass, "get", "1"},
      {"--store", url, "--store-password-file", pass, "set", "2", "5"},
      {"--store", url, "--store-password-file", pass, "list"},
      {"--store", url, "--store-password-file", pass, "check"},
      {"--store", url, "--store-password-file", pass, "log", "summary", "--month", "202402"},
      {"--store", url, "--store-password-file", pass, "log", "export", "--month", "202402"},
      {"store", "copy", "--from", url, "--from-password-file", pass, "--to", target},
      {"store", "copy", "--from", target, "--to", url, "--to-password-file", pass, "--force"},
      {"--store", url, "--store-password-file", pass, "--data-dir", files.Path().string(), "spool", "replay"},
  };
  for (const std::vector<std::string>& args : commands) {
    const CtlRun run = RunCtl(args);
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(args) << "\n" << Describe(run);
    EXPECT_EQ(run.err.find("NOPERM"), std::string::npos) << run.err;
  }
  EXPECT_EQ(redis.Command({"HGET", "{t}:counters", "1"}).text, Nine(2));  // the first made the store
  EXPECT_EQ(redis.Command({"HGET", "{t}:counters", "2"}).text, Nine(5));
  EXPECT_EQ(redis.Command({"XLEN", "{t}:log:202402"}).integer, 1);
}

// A store that stops answering: the command's time-out is --wait's, and
// the tool ends with 69 instead of hanging.
TEST(CtlStoreAddress, AStoreThatStopsAnsweringEndsTheTool) {
  RedisServer redis;
  redis.Pause();
  const CtlRun run = RunCtl({"--wait", "0.5", "--store", redis.Address("t"), "get", "1"});
  redis.Resume();
  EXPECT_EQ(run.status, 69) << Describe(run);
  EXPECT_EQ(run.ErrorLines(), 1u) << Describe(run);
}

}  // namespace
}  // namespace tolvexap
