// The Redis store against a redis-server of the test's own: the file
// store's counting rule and records, the producers' sequence, threads and
// forks, and every failure answered with "000000000" and one line; and the
// tool's admin of the same store beside the hits.
#include "store/redisstore.h"

#include <hiredis/hiredis.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/datetime.h"
#include "classlib/descriptor.h"
#include "classlib/mustnotwait.h"
#include "counter/accesslog.h"
#include "counter/counterfile.h"
#include "store/redisclient.h"
#include "store/redisscripts.h"
#include "counter/store.h"
#include "counter/storeadmin.h"
#include "store/redisadmin.h"
#include "support/counter_form.h"
#include "support/loopback.h"
#include "support/redis_server.h"
#include "unit/counting_support.h"
#include "unit/lasting_thread.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

using testing::ErrorCapture;
using testing::LastingThread;
using testing::ForkedChild;
using testing::RedisServer;
using testing::RedisServerOptions;
using testing::RedisValue;
using testing::TempDataDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kZero = "000000000";

TWebRequest Request(std::string ip, std::string agent, std::string referer) {
  TRequestFields fields;
  fields.remote_addr = std::move(ip);
  fields.remote_host = "client.example";
  fields.user_agent = std::move(agent);
  fields.referer = std::move(referer);
  return TWebRequest(std::move(fields));
}

std::unique_ptr<TRedisStore> MakeStore(const std::string& address, std::optional<std::string> password = {}) {
  TStoreAddress parsed = ParseStoreAddress(address);
  parsed.password = std::move(password);
  return std::make_unique<TRedisStore>(std::move(parsed));
}

class RedisStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<TRedisStore> Store(std::string_view more = "") const {
    return MakeStore(server_.Address(prefix_, more));
  }
  std::unique_ptr<TStoreAdmin> Admin(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) const {
    TStoreAdminOptions options;
    options.wait = wait;
    options.wait_said = "the wait";
    return MakeRedisStoreAdmin(ParseStoreAddress(server_.Address(prefix_)), options);
  }
  std::string Key(const char* name) const { return "{" + prefix_ + "}:" + name; }
  RedisValue Field(std::size_t slot) const {
    return server_.Command({"HGET", Key("counters"), std::to_string(slot)});
  }
  void SetField(std::size_t slot, const std::string& bytes) const {
    ASSERT_EQ(server_.Command({"HSET", Key("counters"), std::to_string(slot), bytes}).kind,
              RedisValue::Kind::kInteger);
  }

  // A hit that fails: it answers "000000000" and reports exactly one line,
  // naming the store, saying `why`.
  void ExpectFailedHit(TRedisStore& store, const std::string& why, bool log = false) {
    const std::size_t before = errors_.Taken().size();
    const std::string answer =
        log ? store.CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")) : store.Count(true, 1);
    EXPECT_EQ(answer, kZero);
    const std::vector<std::string> lines = errors_.Taken();
    ASSERT_EQ(lines.size(), before + 1);
    const std::string& line = lines.back();
    EXPECT_EQ(line.rfind("store " + store.Describe() + ": ", 0), 0u) << line;
    EXPECT_NE(line.find(why), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // A hit failing as the one before it did: counted, and told with the
  // next line rather than in one of its own.
  void ExpectUnsaidFailedHit(TRedisStore& store, bool log = false) {
    const std::size_t before = errors_.Taken().size();
    const std::string answer =
        log ? store.CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")) : store.Count(true, 1);
    EXPECT_EQ(answer, kZero);
    EXPECT_EQ(errors_.Taken().size(), before) << errors_.Taken().back();
  }
  // Once the store answers again (its prober sees it within a few
  // milliseconds): `slot` is not zero there.
  void WaitUntilAnswering(TRedisStore& store, std::int32_t slot) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (store.Count(false, slot) == kZero && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static constexpr TDateTime kWhen{2024, 2, 29, 12, 0, 0};
  RedisServer server_;
  std::string prefix_ = "t";
  ErrorCapture errors_;
};

// A store's error text reaches the error log as one printable line of
// bounded length, whatever bytes the store sent.
TEST(RedisErrorLine, ControlBytesAreShownAndTheLineIsBounded) {
  struct Case {
    std::string sent;
    std::string line;
  };
  const Case cases[] = {
      {"ERR plain", "ERR plain"},
      {"ERR two\r\nlines", "ERR two  lines"},
      {std::string("ERR \x1b[31mred\x7f\0end", 17), "ERR \\x1b[31mred\\x7f\\x00end"},
      {"ERR in the script: f_0123abcd:7: x", "ERR in the"},
      {std::string(400, 'e'), std::string(300, 'e') + "..."},
  };
  for (const Case& c : cases) {
    TRedisValue reply;
    reply.kind = TRedisValue::Kind::kError;
    reply.text = c.sent;
    EXPECT_EQ(ErrorLine(reply), c.line);
  }
}

TEST_F(RedisStoreTest, FreshStoreAnswersZeroAndMakesEveryCounter) {
  const auto store = Store();
  EXPECT_EQ(store->Count(true, 7), kZero);
  const RedisValue all = server_.Command({"HGETALL", Key("counters")});
  ASSERT_EQ(all.elements.size(), 2 * kSlotCount);
  std::set<std::string> names;
  for (std::size_t i = 0; i < all.elements.size(); i += 2) {
    names.insert(all.elements[i].text);
    EXPECT_EQ(all.elements[i + 1].text, kZero);
  }
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) EXPECT_EQ(names.count(std::to_string(slot)), 1u) << slot;
  EXPECT_EQ(store->Count(true, 7), "000000001");
  EXPECT_EQ(store->Count(true, 7), "000000002");
  EXPECT_EQ(store->Count(false, 7), "000000002");
  EXPECT_EQ(Field(7).text, "000000002");
  EXPECT_TRUE(errors_.Taken().empty());
}

// The handlers count through the store in use.
TEST_F(RedisStoreTest, CountsAsTheStoreInUse) {
  UseStore(Store());
  EXPECT_EQ(StoreInUse().Describe(), server_.Address(prefix_));
  EXPECT_EQ(StoreInUse().Count(true, 3), kZero);
  EXPECT_EQ(StoreInUse().Count(true, 3), "000000001");
  UseStore(nullptr);
  EXPECT_EQ(StoreInUse().Describe(), "file:");
  EXPECT_EQ(Field(3).text, "000000001");
  EXPECT_THROW(TRedisStore(ParseStoreAddress("file:")), EStoreAddress);
}

TEST_F(RedisStoreTest, NumbersOutsideTheSlotsCountCounterZero) {
  const auto store = Store();
  EXPECT_EQ(store->Count(true, 0), kZero);
  const struct {
    std::int32_t number;
    const char* answer;
  } hits[] = {{256, "000000001"}, {-1, "000000002"}, {1000, "000000003"}, {INT32_MIN, "000000004"},
              {INT32_MAX, "000000005"}};
  for (const auto& hit : hits) EXPECT_EQ(store->Count(true, hit.number), hit.answer) << hit.number;
  EXPECT_EQ(Field(0).text, "000000005");
  EXPECT_EQ(server_.Command({"HLEN", Key("counters")}).integer, static_cast<long long>(kSlotCount));
}

// Whatever a slot holds, both stores read it by one rule: its first 16
// bytes, like atol, within 0..999999999; and store the count back in
// standard form. The file store keeps the 16 bytes in its counter file, the
// Redis store the whole field (past the 16th byte unread).
enum class StoreKind { kFile, kRedis };
void PrintTo(StoreKind kind, std::ostream* out) { *out << (kind == StoreKind::kFile ? "file" : "redis"); }

struct SlotCase {
  std::string bytes;
  const char* plus_one;   // answered and stored by a counting hit
  const char* plus_zero;  // by a hit that does not count
};

class BothStoresTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::kRedis) {
      redis_ = std::make_unique<RedisServer>();
      store_ = MakeStore(redis_->Address("t"));
    } else {
      store_ = MakeFileStore();
    }
  }
  void Put(const std::string& bytes) const {
    if (redis_) {
      ASSERT_FALSE(redis_->Command({"HSET", "{t}:counters", "9", bytes}).IsError());
      return;
    }
    std::vector<std::uint8_t> file(kCounterFileSize, 0);
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 16), file.begin() + 9 * 16);
    dir_.Write("cntfile", file);
  }
  // The slot's text as stored: the field, or the file's ten bytes up to the NUL.
  std::string Stored() const {
    if (redis_) return redis_->Command({"HGET", "{t}:counters", "9"}).text;
    const std::string file = testing::ReadWholeFile(dir_.File("cntfile"));
    if (file.size() != kCounterFileSize || file[9 * 16 + 9] != '\0') return "(not in standard form)";
    return file.substr(9 * 16, 9);
  }
  // A month's records as they stand: the file's bytes, or the stream's
  // records one after another.
  std::string Records(const std::string& month) const {
    if (!redis_) return testing::ReadWholeFile(dir_.File("a_" + month + ".log"));
    std::string records;
    for (const RedisValue& entry : redis_->Command({"XRANGE", "{t}:log:" + month, "-", "+"}).elements) {
      records += entry.elements.at(1).elements.at(1).text;
    }
    return records;
  }

  TempDataDir dir_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<TCounterStore> store_;
  ErrorCapture errors_;
};

TEST_P(BothStoresTest, ASlotIsReadByTheOneRuleAndStoredInStandardForm) {
  const SlotCase cases[] = {
      {"000000041", "000000042", "000000041"},
      {"41", "000000042", "000000041"},
      {"  \t\n\v\f\r41", "000000042", "000000041"},
      {"+41", "000000042", "000000041"},
      {"0000000010", "000000011", "000000010"},  // base 10: leading zeros are zeros
      {"12abc", "000000013", "000000012"},
      {std::string("12\0" "34", 5), "000000013", "000000012"},
      {"-41", "000000001", "000000000"},  // below 0 counts from 0
      {"-0", "000000001", "000000000"},
      {"abc", "000000001", "000000000"},
      {"", "000000001", "000000000"},
      {" - 5", "000000001", "000000000"},
      {"+-5", "000000001", "000000000"},
      {"+", "000000001", "000000000"},
      {"0x1F", "000000001", "000000000"},
      {std::string("\0" "77", 3), "000000001", "000000000"},
      {std::string("\xff\x80" "5", 3), "000000001", "000000000"},
      {"999999998", "999999999", "999999998"},
      {"999999999", "999999999", "999999999"},  // the ceiling holds
      {"1000000000", "999999999", "999999999"},
      {"2147483647", "999999999", "999999999"},  // must not overflow on the hit
      {"4294967297", "999999999", "999999999"},  // would wrap to 1 in 32 bits
      {"99999999999999999999999", "999999999", "999999999"},
      {"0000000000000042", "000000043", "000000042"},     // all 16 bytes digits
      {"0000000000000000123", "000000001", "000000000"},  // digits past the 16th byte are not read
      {"               123", "000000002", "000000001"},   // 15 spaces and "1" in the 16
  };
  for (const SlotCase& c : cases) {
    for (const bool increment : {true, false}) {
      SCOPED_TRACE(::testing::PrintToString(c.bytes) + (increment ? " +1" : " +0"));
      Put(c.bytes);
      const char* expected = increment ? c.plus_one : c.plus_zero;
      EXPECT_EQ(store_->Count(increment, 9), expected);
      EXPECT_EQ(Stored(), expected);
    }
  }
  EXPECT_TRUE(errors_.Taken().empty());
}

// A read answers what a hit that does not count would, and leaves the
// slot's bytes as they were; a store never hit stays unmade.
TEST_P(BothStoresTest, AReadTakesTheOneRuleAndChangesNothing) {
  EXPECT_EQ(store_->Read(9), kZero);
  if (redis_) {
    EXPECT_EQ(redis_->Command({"EXISTS", "{t}:counters"}).integer, 0);
  } else {
    EXPECT_FALSE(std::filesystem::exists(dir_.File("cntfile")));
  }
  const std::pair<std::string, const char*> cases[] = {
      {"41", "000000041"},        {"12abc", "000000012"},       {"-41", "000000000"},
      {"1000000000", "999999999"}, {std::string("\0" "77", 3), "000000000"},
  };
  for (const auto& [bytes, value] : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    Put(bytes);
    const std::string before = redis_ ? Stored() : testing::ReadWholeFile(dir_.File("cntfile"));
    EXPECT_EQ(store_->Read(9), value);
    EXPECT_EQ(store_->Read(300), kZero);  // counter 0, never set
    EXPECT_EQ(redis_ ? Stored() : testing::ReadWholeFile(dir_.File("cntfile")), before);
  }
  if (redis_) {
    EXPECT_EQ(redis_->Command({"HLEN", "{t}:counters"}).integer, 1);
  }
  EXPECT_TRUE(errors_.Taken().empty());
}

// A read of a store that does not answer: zero, and one line saying why.
TEST_F(RedisStoreTest, AReadOfAStoreAwayAnswersZeroAndSaysWhy) {
  const auto store = Store();
  SetField(4, "000000004");
  EXPECT_EQ(store->Read(4), "000000004");
  server_.Stop();
  for (int read = 0; read < 2; ++read) {
    const std::size_t before = errors_.Taken().size();
    EXPECT_EQ(store->Read(4), kZero);
    const std::vector<std::string> lines = errors_.Taken();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().rfind("store " + store->Describe() + ": ", 0), 0u) << lines.back();
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, BothStoresTest, ::testing::Values(StoreKind::kFile, StoreKind::kRedis),
                         [](const ::testing::TestParamInfo<StoreKind>& kind) {
                           return kind.param == StoreKind::kFile ? "File" : "Redis";
                         });

// An absent field reads as zero.
TEST_F(RedisStoreTest, AnAbsentFieldReadsAsZero) {
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 0), kZero);
  ASSERT_EQ(server_.Command({"HDEL", Key("counters"), "9"}).integer, 1);
  EXPECT_EQ(store->Count(true, 9), "000000001");
  EXPECT_EQ(Field(9).text, "000000001");
  EXPECT_TRUE(errors_.Taken().empty());
}

// The same visits through either store: the same answers, and each month's
// records the same bytes.
TEST_P(BothStoresTest, VisitsAnswerAndAreRecordedAlike) {
  struct Visit {
    bool increment;
    std::int32_t number;
    TDateTime when;
    TWebRequest request;
    const char* answer;
  };
  const Visit visits[] = {
      {true, 12, {2003, 11, 5, 14, 7, 9}, Request("192.0.2.7", "Agent/1.0", "http://example.org/p"), "000000000"},
      {true, 12, {2003, 11, 5, 14, 7, 10}, Request("", "", ""), "000000001"},
      {false, 12, {2003, 11, 30, 23, 59, 59}, Request("::1", "A\x01\xff", ""), "000000001"},
      {true, 300, {2003, 12, 1, 0, 0, 0}, Request("10.0.0.1", "", "r"), "000000001"},
      {true, -4, {2003, 12, 1, 0, 0, 1}, Request("10.0.0.2", "Agent/2.0", ""), "000000002"},
      {true, 12, {2003, 12, 2, 8, 0, 0}, Request("10.0.0.3", "", ""), "000000002"},
  };
  for (const Visit& visit : visits) {
    EXPECT_EQ(store_->CountAndLog(visit.increment, visit.number, visit.when, visit.request), visit.answer)
        << visit.number;
  }
  EXPECT_EQ(Records("200311"),
            "2003/11/05 14:07:09 12/000000000\nIP = 192.0.2.7\nHOST = client.example\nAGENT = Agent/1.0\n"
            "REFERE = http://example.org/p\n\n"
            "2003/11/05 14:07:10 12/000000001\nHOST = client.example\n\n"
            "2003/11/30 23:59:59 12/000000001\nIP = ::1\nHOST = client.example\nAGENT = A\x01\xff\n\n");
  EXPECT_EQ(Records("200312"),
            "2003/12/01 00:00:00 300/000000001\nIP = 10.0.0.1\nHOST = client.example\nREFERE = r\n\n"
            "2003/12/01 00:00:01 -4/000000002\nIP = 10.0.0.2\nHOST = client.example\nAGENT = Agent/2.0\n\n"
            "2003/12/02 08:00:00 12/000000002\nIP = 10.0.0.3\nHOST = client.example\n\n");
  EXPECT_TRUE(errors_.Taken().empty());
}

// Through the tool's reader: the months that have a stream, and each
// month's records in order.
TEST_F(RedisStoreTest, LogMonthsAndRecordsAreReadBack) {
  const auto store = Store();
  ASSERT_EQ(store->CountAndLog(true, 1, {2003, 11, 5, 14, 7, 9}, Request("", "", "")), kZero);
  ASSERT_EQ(store->CountAndLog(true, 1, {2003, 12, 1, 0, 0, 0}, Request("", "", "")), "000000001");
  const auto admin = Admin();
  EXPECT_EQ(admin->LogMonths(), (std::vector<std::string>{"200311", "200312"}));
  std::string records;
  admin->ReadLogRecords("200312", [&](std::string_view record) { records += record; });
  EXPECT_EQ(records, "2003/12/01 00:00:00 1/000000001\nHOST = client.example\n\n");
}

// The script itself, called twice with the same producer and sequence: the
// second call changes nothing, the record included.
TEST_F(RedisStoreTest, ASequenceAppliedBeforeNeverCountsAgain) {
  auto eval = [&](const std::string& sequence, bool log) {
    std::vector<std::string> args = {"EVAL", kCountScript, log ? "3" : "2", Key("counters"), Key("producers")};
    if (log) args.push_back(Key("log:202402"));
    for (const std::string arg : {"77", sequence.c_str(), "1700000000", "1", "3", "0"}) args.push_back(arg);
    if (log) {
      args.push_back("head/");
      args.push_back("/tail");
    }
    return server_.Command(args);
  };
  EXPECT_EQ(eval("1", false).text, kZero);
  EXPECT_EQ(eval("2", true).text, "000000001");
  for (const char* again : {"2", "1", "0"}) {
    const RedisValue duplicate = eval(again, true);
    EXPECT_EQ(duplicate.kind, RedisValue::Kind::kInteger) << again;
    EXPECT_EQ(duplicate.integer, 0) << again;
  }
  EXPECT_EQ(Field(3).text, "000000001");
  EXPECT_EQ(server_.Command({"XLEN", Key("log:202402")}).integer, 1);
  EXPECT_EQ(server_.Command({"HGET", Key("producers"), "77"}).text, "2:1700000000:000000001");
  EXPECT_EQ(eval("5", true).text, "000000002");
  EXPECT_EQ(server_.Command({"HGET", Key("producers"), "77"}).text, "5:1700000000:000000002");
  const RedisValue entries = server_.Command({"XRANGE", Key("log:202402"), "-", "+"});
  ASSERT_EQ(entries.elements.size(), 2u);
  EXPECT_EQ(entries.elements[1].elements[1].elements[1].text, "head/000000002/tail");
}

// Through the store: each connection takes a producer id of its own, and a
// hit whose sequence the store has seen is reported, not counted.
TEST_F(RedisStoreTest, EachConnectionIsAProducerOfItsOwn) {
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 2), kZero);
  EXPECT_EQ(server_.Command({"GET", Key("producer-ids")}).text, "1");
  const RedisValue mine = server_.Command({"HGET", Key("producers"), "1"});
  ASSERT_EQ(mine.text.substr(0, 2), "1:");
  const long long used = std::atoll(mine.text.c_str() + 2);
  EXPECT_LE(std::abs(used - static_cast<long long>(std::time(nullptr))), 5);
  // As if sequences 2 and 3 had been applied already.
  ASSERT_EQ(server_.Command({"HSET", Key("producers"), "1", "3:" + std::to_string(used)}).kind,
            RedisValue::Kind::kInteger);
  ExpectFailedHit(*store, "producer 1 sequence 2 was applied before");
  ExpectFailedHit(*store, "producer 1 sequence 3 was applied before");
  EXPECT_EQ(store->Count(true, 2), "000000001");
  const auto other = Store();
  EXPECT_EQ(other->Count(true, 2), "000000002");
  EXPECT_EQ(server_.Command({"GET", Key("producer-ids")}).text, "2");
  EXPECT_EQ(server_.Command({"HGET", Key("producers"), "2"}).text.substr(0, 2), "1:");
}

// A connection's first hit looks at the producers and removes those unused
// for a day.
TEST_F(RedisStoreTest, ProducersUnusedForADayAreTrimmed) {
  const long long now = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(server_.Command({"HSET", Key("producers"), "100", "5:" + std::to_string(now - 2 * 86400), "101",
                             "9:" + std::to_string(now - 3600), "102", "1:" + std::to_string(now - 86400 - 60)})
                .integer,
            3);
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 0), kZero);
  EXPECT_EQ(server_.Command({"HEXISTS", Key("producers"), "100"}).integer, 0);
  EXPECT_EQ(server_.Command({"HEXISTS", Key("producers"), "102"}).integer, 0);
  EXPECT_EQ(server_.Command({"HEXISTS", Key("producers"), "101"}).integer, 1);
  EXPECT_EQ(server_.Command({"HEXISTS", Key("producers"), "1"}).integer, 1);
  EXPECT_TRUE(errors_.Taken().empty());
}

// The trim script itself, with a horizon of its caller's: a producer last
// used before it goes, one used at it or after stays, and so does an entry
// of no known form.
TEST_F(RedisStoreTest, TrimmingRemovesOnlyProducersUsedBeforeTheHorizon) {
  ASSERT_EQ(server_.Command({"HSET", Key("producers"), "a", "5:999", "b", "7:1000", "c", "1:1001", "d", "junk", "e",
                             "2:10"})
                .integer,
            5);
  const RedisValue removed =
      server_.Command({"EVAL", kTrimScript, "2", Key("producers"), Key("producers-trim"), "1000", "100"});
  ASSERT_EQ(removed.kind, RedisValue::Kind::kInteger) << removed.text;
  EXPECT_EQ(removed.integer, 2);
  const RedisValue left = server_.Command({"HKEYS", Key("producers")});
  std::set<std::string> names;
  for (const RedisValue& name : left.elements) names.insert(name.text);
  EXPECT_EQ(names, (std::set<std::string>{"b", "c", "d"}));
  EXPECT_EQ(server_.Command({"EXISTS", Key("producers-trim")}).integer, 0) << "one page was all: no cursor kept";
}

TEST_F(RedisStoreTest, ThreadsCountingAtOnceGetEveryValueOnce) {
  constexpr int kThreads = 8;
  constexpr int kHits = 100;
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 5), kZero);
  std::vector<std::vector<std::string>> answers(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kHits; ++i) answers[t].push_back(store->Count(true, 5));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<std::string> all;
  for (const auto& mine : answers) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kHits));
  for (int i = 0; i < kThreads * kHits; ++i) EXPECT_EQ(all[i], testing::NineDigits(i + 1));
  EXPECT_EQ(Field(5).text, "000000800");
  EXPECT_EQ(server_.Command({"HLEN", Key("producers")}).integer, kThreads + 1);
  EXPECT_TRUE(errors_.Taken().empty());
}

// A server that went away, by SIGTERM or by SIGKILL, and came back on its
// directory and port: each hit meanwhile fails alone, and the counts kept in
// the append-only file go on.
TEST_F(RedisStoreTest, AServerThatIsGoneFailsEachHitUntilItIsBack) {
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 1), kZero);
  const struct {
    bool kill;
    const char* before;  // the hit before it goes
    const char* after;   // the first once it is back
  } rounds[] = {{false, "000000001", "000000002"}, {true, "000000003", "000000004"}};
  for (const auto& round : rounds) {
    const bool kill = round.kill;
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
    EXPECT_EQ(store->Count(true, 1), round.before);
    if (kill) {
      server_.Kill();
    } else {
      server_.Stop();
    }
    // Its connection found closed, a fresh one is refused: said, and the
    // hits after it that fail alike are not said again. Whether the next
    // ones meet the prober's verdict or wait for it depends on timing, so
    // at most one more line for them.
    const std::size_t before = errors_.Taken().size();
    const std::size_t refused_before = errors_.Count("could not connect: Connection refused");
    EXPECT_EQ(store->Count(true, 1), kZero);
    EXPECT_EQ(store->Count(true, 1), kZero);
    EXPECT_EQ(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), kZero);
    const std::size_t said = errors_.Taken().size() - before;
    EXPECT_GE(said, 1u);
    EXPECT_LE(said, 2u) << "a line per hit";
    EXPECT_GT(errors_.Count("could not connect: Connection refused"), refused_before);
    server_.Start();
    WaitUntilAnswering(*store, 1);
    EXPECT_EQ(store->Count(true, 1), round.after);
  }
}

// Redis restarted under threads that each hold an idle connection: each
// thread finds its connection closed, makes it anew and counts; no hit
// fails.
TEST_F(RedisStoreTest, AfterARestartEveryStaleConnectionCounts) {
  ASSERT_EQ(server_.Command({"DEL", Key("counters")}).kind, RedisValue::Kind::kInteger);
  const std::size_t lines_before = errors_.Taken().size();
  const auto store = Store();
  LastingThread threads[4];
  const auto hit = [&](LastingThread& thread) { return thread.Run([&] { return store->Count(true, 4); }); };
  EXPECT_EQ(hit(threads[0]), kZero);
  EXPECT_EQ(hit(threads[1]), "000000001");
  EXPECT_EQ(hit(threads[2]), "000000002");
  EXPECT_EQ(hit(threads[3]), "000000003");
  server_.Stop();
  server_.Start();
  EXPECT_EQ(hit(threads[2]), "000000004");
  EXPECT_EQ(hit(threads[0]), "000000005");
  EXPECT_EQ(hit(threads[1]), "000000006");
  EXPECT_EQ(hit(threads[3]), "000000007");
  EXPECT_EQ(hit(threads[2]), "000000008");
  EXPECT_EQ(errors_.Taken().size(), lines_before);
  EXPECT_EQ(Field(4).text, "000000008");
}

// A thread lets go of its connections to stores that are gone, at its next
// use of a store.
TEST_F(RedisStoreTest, AThreadLetsGoOfTheConnectionsOfStoresThatAreGone) {
  LastingThread thread;
  auto gone = Store();
  ASSERT_EQ(thread.Run([&] { return gone->Count(true, 1); }), kZero);
  gone.reset();
  const auto kept = Store();
  ASSERT_EQ(thread.Run([&] { return kept->Count(true, 1); }), "000000001");
  // This fixture's question and the kept store's connection; a closed one
  // may take the server a moment to see.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (server_.Info("connected_clients") != "2" && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_.Info("connected_clients"), "2");
}

TEST_F(RedisStoreTest, APasswordIsSentAndNeverShown) {
  RedisServer secured(RedisServerOptions{"right-pw", std::nullopt, {}});
  const std::string address = secured.Address("t");
  const auto wrong = MakeStore(address, "wrong-pw");
  ExpectFailedHit(*wrong, "authentication refused: WRONGPASS");
  const auto none = MakeStore(address);
  ExpectFailedHit(*none, "NOAUTH");
  const auto right = MakeStore(address, "right-pw");
  EXPECT_EQ(right->Count(true, 1), kZero);
  EXPECT_EQ(right->Count(true, 1), "000000001");
  const auto user = MakeStore("redis://default@127.0.0.1:" + std::to_string(secured.Port()) + "/0?prefix=t",
                              "right-pw");
  EXPECT_EQ(user->Count(true, 1), "000000002");
  // A password changed under a connection: the old connection goes on, a
  // new one is refused.
  secured.SetPassword("new-pw");
  EXPECT_EQ(right->Count(true, 1), "000000003");
  const auto stale = MakeStore(address, "right-pw");
  ExpectFailedHit(*stale, "WRONGPASS");
  for (const std::string& line : errors_.Taken()) {
    EXPECT_EQ(line.find("-pw"), std::string::npos) << line;
  }
  EXPECT_EQ(right->Describe().find("-pw"), std::string::npos);
}

// A store that takes connections and never answers, with the most of them
// it held open at once; or, `echo`, answers everything with an error reply
// that echoes the bytes it was sent.
class SilentStore {
 public:
  explicit SilentStore(bool echo = false) : echo_(echo), listener_(testing::ListenOnLoopback(128, port_)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentStore() {
    stop_ = true;
    thread_.join();
  }
  SilentStore(const SilentStore&) = delete;
  SilentStore& operator=(const SilentStore&) = delete;

  std::uint16_t Port() const { return port_; }
  std::size_t MostOpen() const { return most_open_.load(); }

 private:
  // Reads and drops what comes; a connection its client closed is closed.
  void Serve() {
    std::vector<UniqueFd> open;
    while (!stop_) {
      std::vector<pollfd> polled{{listener_.Get(), POLLIN, 0}};
      for (const UniqueFd& fd : open) polled.push_back({fd.Get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (std::size_t i = polled.size() - 1; i >= 1; --i) {
        if (polled[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(polled[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i - 1));
        } else if (echo_) {
          std::string reply = "-ERR got " + std::string(buffer, static_cast<std::size_t>(got));
          std::replace(reply.begin() + 1, reply.end(), '\r', ' ');
          std::replace(reply.begin() + 1, reply.end(), '\n', ' ');
          reply += "\r\n";
          static_cast<void>(::send(polled[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL));
        }
      }
      if ((polled[0].revents & POLLIN) != 0) {
        UniqueFd accepted(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted) open.push_back(std::move(accepted));
      }
      most_open_ = std::max(most_open_.load(), open.size());
    }
  }

  const bool echo_;
  std::uint16_t port_ = 0;  // before listener_, which sets it
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_open_{0};
  std::thread thread_;
};

// A store that hangs holds at most its bound of calls; the hits past it
// wait no longer than their deadline, and every hit answers in about two.
TEST(RedisHangingStore, HoldsAtMostItsBoundOfCallsAndEveryHitAnswersSoon) {
  SilentStore silent;
  ErrorCapture errors;
  const auto store = MakeStore("redis://127.0.0.1:" + std::to_string(silent.Port()) + "/0?prefix=h&timeout=200");
  constexpr int kThreads = 40;
  constexpr int kHits = 3;
  std::atomic<int> ready{0};
  std::vector<Clock::duration> longest(kThreads);
  std::vector<std::string> answers(kThreads * kHits);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kHits; ++i) {
        const auto start = Clock::now();
        answers[static_cast<std::size_t>(t * kHits + i)] = store->Count(true, 1);
        longest[static_cast<std::size_t>(t)] = std::max(longest[static_cast<std::size_t>(t)], Clock::now() - start);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, kZero);
  // The calls, and the prober's connection.
  EXPECT_LE(silent.MostOpen(), TRedisStore::kMostCalls + 1);
  EXPECT_GE(silent.MostOpen(), TRedisStore::kMostCalls) << "the bound was never met";
  const Clock::duration slowest = *std::max_element(longest.begin(), longest.end());
  EXPECT_LT(slowest, std::chrono::milliseconds(2 * 200 + 300));
  // Told, not once for each of the 120 hits.
  EXPECT_GE(errors.Taken().size(), 1u);
  EXPECT_LE(errors.Taken().size(), 5u);
}

// A store that echoes what it is sent puts the password in its error
// reply: it reaches neither the error log nor the tool.
TEST(RedisEchoingStore, ThePasswordItEchoesIsNeverShown) {
  SilentStore echoing(true);
  const std::string address = "redis://counter@127.0.0.1:" + std::to_string(echoing.Port()) + "/0?prefix=e";
  for (const std::string& password : {std::string("s3cret-Pw"), std::string(400, 'k') + "end"}) {
    ErrorCapture errors;
    const auto store = MakeStore(address, password);
    EXPECT_EQ(store->Count(true, 1), kZero);
    TStoreAddress parsed = ParseStoreAddress(address);
    parsed.password = password;
    TStoreAdminOptions options;
    options.wait_said = "the wait";
    std::string admin_error;
    try {
      static_cast<void>(MakeRedisStoreAdmin(parsed, options)->LogMonths());
    } catch (const EStoreAdmin& error) {
      admin_error = error.what();
    }
    const std::vector<std::string> lines = errors.Taken();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("got *3"), std::string::npos) << lines.front() << ": the echo was logged";
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(password.substr(0, 8)), std::string::npos) << line;
      EXPECT_NE(line.find("(password)"), std::string::npos) << line;
    }
    EXPECT_NE(admin_error.find("(password)"), std::string::npos) << admin_error;
    EXPECT_EQ(admin_error.find(password.substr(0, 8)), std::string::npos) << admin_error;
  }
}

// A server stopped past the time-out: the hit answers in about the time-out,
// the connection is not used again, and once the server runs the store
// counts on.
TEST_F(RedisStoreTest, AServerThatStopsAnsweringTimesOut) {
  const auto store = Store("timeout=200");
  ASSERT_EQ(store->Count(true, 2), kZero);
  ASSERT_EQ(store->Count(true, 2), "000000001");
  server_.Pause();
  const auto start = Clock::now();
  ExpectFailedHit(*store, "no answer within 200 ms");
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::milliseconds(200 + 5000));
  // A new connection meets the same silence.
  ExpectFailedHit(*store, "no answer within 200 ms");
  server_.Resume();
  // The hits sent to the stopped server may have run once it went on.
  const std::string resumed = store->Count(true, 2);
  EXPECT_TRUE(resumed == "000000002" || resumed == "000000003") << resumed;
  EXPECT_EQ(store->Count(true, 2), resumed == "000000002" ? "000000003" : "000000004");
}

TEST_F(RedisStoreTest, AReplicaRefusesAndIsReported) {
  RedisServer replica(RedisServerOptions{std::nullopt, server_.Port(), {}});
  ExpectFailedHit(*MakeStore(replica.Address("t")), "READONLY");
  // A server that becomes a replica under a connection refuses the script.
  RedisServer other;
  const auto store = MakeStore(other.Address("t"));
  ASSERT_EQ(store->Count(true, 1), kZero);
  ASSERT_EQ(other.Command({"REPLICAOF", "127.0.0.1", std::to_string(server_.Port())}).text, "OK");
  ExpectFailedHit(*store, "the count refused: READONLY", true);
  ExpectUnsaidFailedHit(*store);
}

TEST_F(RedisStoreTest, AServerOutOfMemoryChangesNothing) {
  const auto store = Store();
  ASSERT_EQ(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), kZero);
  ASSERT_EQ(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), "000000001");
  ASSERT_FALSE(server_.Command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}).IsError());
  ASSERT_FALSE(server_.Command({"CONFIG", "SET", "maxmemory", "1"}).IsError());
  ExpectFailedHit(*store, "OOM", true);
  ExpectUnsaidFailedHit(*store);
  ExpectUnsaidFailedHit(*store, true);
  ASSERT_FALSE(server_.Command({"CONFIG", "SET", "maxmemory", "0"}).IsError());
  EXPECT_EQ(Field(1).text, "000000001");
  EXPECT_EQ(server_.Command({"XLEN", Key("log:202402")}).integer, 2);
  EXPECT_EQ(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), "000000002");
  // The hits not told are told with the next answer.
  EXPECT_EQ(errors_.Count("answers again; 2 more hits were not taken meanwhile"), 1u);
}

// A log stream key that holds another type refuses a logged hit before the
// script changes anything: neither the counter nor that key. Once the key
// is gone, the next hit counts on from where the counter stood.
TEST_F(RedisStoreTest, ALogKeyOfAnotherTypeRefusesTheHitAndCountsNothing) {
  struct Case {
    std::vector<std::string> make;  // puts another type at the month's key
    const char* type;
    const char* kept;  // the counter through the refusal
    const char* next;  // the hit once the key is gone
  };
  const Case cases[] = {
      {{"SET", "{t}:log:202402", "not a stream"}, "string", "000000000", "000000001"},
      {{"HSET", "{t}:log:202402", "r", "x"}, "hash", "000000001", "000000002"},
      {{"RPUSH", "{t}:log:202402", "x"}, "list", "000000002", "000000003"},
  };
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 1), kZero);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_FALSE(server_.Command(c.make).IsError());
    ExpectFailedHit(*store, "WRONGTYPE", true);
    EXPECT_EQ(Field(1).text, c.kept);
    EXPECT_EQ(server_.Command({"TYPE", Key("log:202402")}).text, c.type);
    ASSERT_EQ(server_.Command({"DEL", Key("log:202402")}).integer, 1);
    EXPECT_EQ(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), c.next);
    EXPECT_EQ(server_.Command({"XLEN", Key("log:202402")}).integer, 1);
    ASSERT_EQ(server_.Command({"DEL", Key("log:202402")}).integer, 1);
  }
}

// The scripts flushed between two hits: the next hit loads its script again
// and counts, reporting nothing.
TEST_F(RedisStoreTest, FlushedScriptsAreLoadedAgain) {
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 1), kZero);
  ASSERT_EQ(store->Count(true, 1), "000000001");
  const long long loads = server_.Calls("script|load");
  ASSERT_EQ(server_.Command({"SCRIPT", "FLUSH"}).text, "OK");
  EXPECT_EQ(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), "000000002");
  EXPECT_EQ(server_.Calls("script|load"), loads + 1);
  EXPECT_EQ(store->Count(true, 1), "000000003");
  EXPECT_EQ(server_.Calls("script|load"), loads + 1);
  EXPECT_TRUE(errors_.Taken().empty());
}

// Where the thread must not wait, a hit raises EWouldWait having sent
// nothing, on a connection it has and on none.
TEST_F(RedisStoreTest, AThreadThatMustNotWaitSendsNothing) {
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 1), kZero);
  const auto fresh = Store();
  const long long evals = server_.Calls("evalsha");
  const long long connections = std::stoll(server_.Info("total_connections_received"));
  {
    const TMustNotWaitScope scope;
    EXPECT_THROW(store->Count(true, 1), EWouldWait);
    EXPECT_THROW(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), EWouldWait);
    EXPECT_THROW(fresh->Count(true, 1), EWouldWait);
  }
  // Only this fixture's question came in since.
  EXPECT_EQ(std::stoll(server_.Info("total_connections_received")), connections + 1);
  EXPECT_EQ(server_.Calls("evalsha"), evals);
  EXPECT_EQ(server_.Command({"EXISTS", Key("log:202402")}).integer, 0);
  EXPECT_EQ(store->Count(true, 1), "000000001");
  EXPECT_EQ(fresh->Count(true, 1), "000000002");
  EXPECT_TRUE(errors_.Taken().empty());
}

// A forked child does not talk on its parent's connection: each counts on
// a connection and a producer id of its own, and no hit is lost.
TEST_F(RedisStoreTest, AForkedChildCountsOnAConnectionOfItsOwn) {
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 3), kZero);
  ForkedChild child([&](const testing::ChildChannel&) {
    for (const char* expected : {"000000001", "000000002", "000000003"}) {
      if (store->Count(true, 3) != expected) return 1;
    }
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
  for (const char* expected : {"000000004", "000000005", "000000006"}) EXPECT_EQ(store->Count(true, 3), expected);
  EXPECT_EQ(server_.Command({"HLEN", Key("producers")}).integer, 2);
  EXPECT_TRUE(errors_.Taken().empty());
}

TEST_F(RedisStoreTest, AUnixSocketAndItsDatabase) {
  const auto store = MakeStore("redis+unix://" + server_.SocketPath() + "?prefix=u&db=3");
  const auto neighbour = MakeStore("redis+unix://" + server_.SocketPath() + "?prefix=v&db=3");
  ASSERT_EQ(store->Count(true, 0), kZero);
  ASSERT_EQ(store->Count(true, 0), "000000001");
  ASSERT_EQ(neighbour->Count(true, 0), kZero);
  EXPECT_EQ(server_.Command({"HGET", "{u}:counters", "0"}, 3).text, "000000001");
  EXPECT_EQ(server_.Command({"HGET", "{v}:counters", "0"}, 3).text, kZero);
  EXPECT_EQ(server_.Command({"EXISTS", "{u}:counters"}).integer, 0);
}

// The image of a field's text: NUL padded to its 16 bytes.
std::string SlotBytes(const CounterImage& image, std::size_t slot) {
  return std::string(reinterpret_cast<const char*>(image.data()) + slot * kSlotSize, kSlotSize);
}
std::string Padded(std::string text) {
  text.resize(kSlotSize, '\0');
  return text;
}

// Values set make a fresh hash all zero first, and write without reading
// what they depend on; they answer what each field held.
TEST_F(RedisStoreTest, SetCountersMakesTheHashAndAnswersWhatWasThere) {
  const auto admin = Admin();
  EXPECT_FALSE(admin->ReadCounters().has_value());
  TCountersSet set = admin->SetCounters({{4, 10}});
  EXPECT_TRUE(set.created);
  EXPECT_EQ(SlotBytes(set.before, 4), Padded(kZero));
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    EXPECT_EQ(Field(slot).text, slot == 4 ? "000000010" : kZero) << slot;
  }
  ASSERT_EQ(server_.Command({"HDEL", Key("counters"), "6"}).integer, 1);
  SetField(5, " junk");
  set = admin->SetCounters({{5, 7}, {6, 999999999}, {4, 0}});
  EXPECT_FALSE(set.created);
  EXPECT_EQ(SlotBytes(set.before, 4), Padded("000000010"));
  EXPECT_EQ(SlotBytes(set.before, 5), Padded(" junk"));
  EXPECT_EQ(SlotBytes(set.before, 6), Padded(""));  // absent
  EXPECT_EQ(Field(4).text, kZero);
  EXPECT_EQ(Field(5).text, "000000007");
  EXPECT_EQ(Field(6).text, "999999999");
}

// An edit that depends on what it read compares only the slots it changes:
// a hit on another slot meanwhile lets it through, a hit on one of them
// makes it run again on a fresh read.
TEST_F(RedisStoreTest, AnEditIsRunAgainOnlyWhenAHitChangesASlotItChanges) {
  const auto store = Store();
  const auto admin = Admin();
  EXPECT_EQ(admin->EditCounters(CounterFileMissing::kLeave, true,
                                [](CounterImage&, const CounterFileFound&) { return CounterWrite::kImage; })
                .status,
            CounterEditStatus::kMissing);
  EXPECT_EQ(server_.Command({"EXISTS", Key("counters")}).integer, 0);
  ASSERT_EQ(store->Count(true, 4), kZero);
  // Fields that are no slots are not read, and a field's bytes past a NUL
  // stay where the edit does not change it.
  ASSERT_EQ(server_.Command({"HSET", Key("counters"), "007", "9", "256", "9"}).integer, 2);
  SetField(7, std::string("\0x", 2));

  struct Case {
    const char* what;
    std::size_t hit;    // the slot a hit counts on between the read and the write
    int runs;           // how often the edit runs
    const char* slot4;  // slot 4 afterwards
  };
  const Case cases[] = {
      {"a hit elsewhere", 9, 1, "000000004"},
      {"a hit on the slot changed", 4, 2, "000000006"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int runs = 0;
    const CounterEditResult result = admin->EditCounters(
        CounterFileMissing::kLeave, true, [&](CounterImage& image, const CounterFileFound& found) {
          EXPECT_FALSE(found.created);
          EXPECT_EQ(found.size, 4096);
          if (++runs == 1) {
            EXPECT_EQ(store->Count(true, static_cast<std::int32_t>(c.hit)).size(), 9u);
          }
          const std::int32_t value = ReadSlotValue(image.data() + 4 * kSlotSize, kSlotSize);
          StoreSlotValue(image.data() + 4 * kSlotSize, value + 4);
          return CounterWrite::kImage;
        });
    EXPECT_EQ(result.status, CounterEditStatus::kDone);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(Field(4).text, c.slot4);
    ASSERT_EQ(store->Count(false, 4), c.slot4);
    SetField(4, kZero);
    ASSERT_EQ(store->Count(true, 4), "000000001");
  }
  EXPECT_EQ(Field(7).text, std::string("\0x", 2));
  EXPECT_EQ(server_.Command({"HGET", Key("counters"), "007"}).text, "9");
  const std::optional<CounterImage> image = admin->ReadCounters();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(SlotBytes(*image, 7), Padded(std::string("\0x", 2)));
  EXPECT_EQ(SlotBytes(*image, 9), Padded("000000001"));
}

// Hits on a slot the edit changes at every try: it gives up within its
// wait, writing nothing, and says so in one line.
TEST_F(RedisStoreTest, AnEditHitsKeepChangingGivesUpWritingNothing) {
  const auto store = Store();
  const auto admin = Admin(std::chrono::milliseconds(200));
  ASSERT_EQ(store->Count(true, 4), kZero);
  int runs = 0;
  try {
    admin->EditCounters(CounterFileMissing::kLeave, true, [&](CounterImage& image, const CounterFileFound&) {
      ++runs;
      EXPECT_EQ(store->Count(true, 4), CounterText(runs));
      StoreSlotValue(image.data() + 4 * kSlotSize, 500);
      StoreSlotValue(image.data() + 5 * kSlotSize, 500);
      return CounterWrite::kImage;
    });
    ADD_FAILURE() << "no failure";
  } catch (const EStoreAdmin& failure) {
    EXPECT_EQ(failure.GetFault(), EStoreAdmin::Fault::kBusy);
    EXPECT_EQ(std::string(failure.what()), "counters of " + server_.Address(prefix_) +
                                               ": changed by hits at every try within the wait; nothing written");
  }
  EXPECT_GE(runs, 2);
  EXPECT_EQ(Field(4).text, CounterText(runs));
  EXPECT_EQ(Field(5).text, kZero);
}

TEST_F(RedisStoreTest, LogRecordsGoInAndComeBackAsTheyStand) {
  const auto store = Store();
  const auto admin = Admin();
  EXPECT_TRUE(admin->Empty());
  std::vector<std::string> records;
  for (int i = 0; i < 2500; ++i) {
    records.push_back("2024/01/01 00:00:00 " + std::to_string(i) + "/" + testing::NineDigits(i) + std::string("\n\0\r\xff", 4) +
                      std::string(static_cast<std::size_t>(i % 7) * 100, 'x') + "\n\n");
  }
  admin->AppendLogRecords("202401", records);
  admin->AppendLogRecords("202312", {"one\n\n"});
  admin->AppendLogRecords("202312", {});
  ASSERT_EQ(server_.Command({"SET", Key("log:202402"), "not a stream"}).text, "OK");
  EXPECT_FALSE(admin->Empty());
  EXPECT_EQ(admin->LogMonths(), (std::vector<std::string>{"202312", "202401"}));
  std::vector<std::string> read;
  admin->ReadLogRecords("202401", [&](std::string_view record) { read.emplace_back(record); });
  EXPECT_TRUE(read == records);
  read.clear();
  admin->ReadLogRecords("203001", [&](std::string_view record) { read.emplace_back(record); });
  EXPECT_TRUE(read.empty());
  EXPECT_THROW(admin->ReadLogRecords("2024-1", [](std::string_view) {}), EStoreAdmin);
  EXPECT_THROW(admin->AppendLogRecords("202402", {"x"}), EStoreAdmin);  // not a stream
  // Opened for reading: the month's records one after another; a month
  // without a stream is missing.
  std::string bytes;
  admin->OpenLog("202312")->Read([&](std::string_view block) { bytes += block; });
  EXPECT_EQ(bytes, "one\n\n");
  try {
    admin->OpenLog("203001");
    ADD_FAILURE() << "no failure";
  } catch (const EStoreAdmin& failure) {
    EXPECT_EQ(failure.GetFault(), EStoreAdmin::Fault::kMissing);
    EXPECT_EQ(std::string(failure.what()), "no access log stream {t}:log:203001 in " + server_.Address(prefix_) +
                                               " (nothing logged in 2030/01, or another prefix)");
  }

  // Clear takes counters, streams and producers, and keeps the ids handed out.
  ASSERT_EQ(store->Count(true, 0), kZero);
  admin->Clear();
  EXPECT_TRUE(admin->Empty());
  EXPECT_TRUE(admin->LogMonths().empty());
  EXPECT_EQ(server_.Command({"EXISTS", Key("counters"), Key("producers"), Key("log:202401")}).integer, 0);
  EXPECT_EQ(server_.Command({"GET", Key("producer-ids")}).text, "1");
  EXPECT_EQ(store->Count(true, 0), kZero);
}

TEST_F(RedisStoreTest, AdministrationThrowsOneLineWhenTheStoreFails) {
  const auto admin = Admin();
  ASSERT_TRUE(admin->Empty());
  server_.Stop();
  // Writing on past the server's reset raises SIGPIPE, which must not end
  // the process.
  EXPECT_THROW(admin->AppendLogRecords("202401", {std::string(8 << 20, 'x')}), EStoreAdmin);
  for (int i = 0; i < 2; ++i) {
    try {
      admin->LogMonths();
      ADD_FAILURE() << "no failure";
    } catch (const EStoreAdmin& failure) {
      const std::string what = failure.what();
      EXPECT_EQ(failure.GetFault(), EStoreAdmin::Fault::kUnavailable);
      EXPECT_EQ(what.rfind("store " + server_.Address(prefix_) + ": ", 0), 0u) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  EXPECT_THROW(admin->ReadCounters(), EStoreAdmin);
  EXPECT_THROW(admin->SetCounters({{1, 1}}), EStoreAdmin);
  server_.Start();
  EXPECT_TRUE(admin->Empty());
  EXPECT_TRUE(errors_.Taken().empty());  // thrown, not logged
}

}  // namespace
}  // namespace tolvexap
