// The Redis store against a redis-server of the test's own: the file
// store's counting rule and records, the producers' sequence, threads and
// forks, and every failure answered with "000000000" and one line; and the
// tool's admin of the same store beside the hits.
#include "store/redisstore.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/datetime.h"
#include "classlib/mustnotwait.h"
#include "counter/accesslog.h"
#include "counter/counterfile.h"
#include "store/redisscripts.h"
#include "counter/store.h"
#include "counter/storeadmin.h"
#include "store/redisadmin.h"
#include "support/redis_server.h"
#include "unit/counting_support.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

using testing::ErrorCapture;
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

  static constexpr TDateTime kWhen{2024, 2, 29, 12, 0, 0};
  RedisServer server_;
  std::string prefix_ = "t";
  ErrorCapture errors_;
};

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
  const std::int32_t numbers[] = {256, -1, 1000, INT32_MIN, INT32_MAX};
  int expected = 0;
  for (std::int32_t number : numbers) {
    EXPECT_EQ(store->Count(true, number), CounterText(++expected)) << number;
  }
  EXPECT_EQ(Field(0).text, CounterText(expected));
  EXPECT_EQ(server_.Command({"HLEN", Key("counters")}).integer, static_cast<long long>(kSlotCount));
}

// Whatever a field holds, it is read as the file store reads the same bytes
// in a slot: its first 16 bytes, like atol, within 0..999999999.
TEST_F(RedisStoreTest, FieldsAreReadAsTheFileStoreReadsASlot) {
  const std::string fields[] = {
      "000000041",
      "41",
      "  \t\n\v\f\r41",
      "+41",
      "-41",
      "-0",
      "abc",
      "",
      "12abc",
      " - 5",
      "+",
      "999999998",
      "999999999",
      "1000000000",
      "99999999999999999999999",
      std::string("12\0" "34", 5),
      std::string("\0" "77", 3),
      "0000000000000000123",  // digits past the 16th byte are not read
      "              123",    // nor here: the 16 bytes are all spaces and "1"
      std::string("\xff\x80" "5", 3),
  };
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 0), kZero);
  for (const bool increment : {true, false}) {
    for (const std::string& bytes : fields) {
      SCOPED_TRACE(::testing::PrintToString(bytes) + (increment ? " +1" : " +0"));
      SetField(9, bytes);
      std::uint8_t slot[kSlotSize] = {};
      std::copy_n(bytes.begin(), std::min(bytes.size(), kSlotSize), slot);
      const std::int32_t value = ReadSlotValue(slot, kSlotSize);
      const std::string expected = CounterText(increment && value < kCounterMax ? value + 1 : value);
      EXPECT_EQ(store->Count(increment, 9), expected);
      EXPECT_EQ(Field(9).text, expected);  // stored back in standard form
    }
  }
  // An absent field reads as zero.
  ASSERT_EQ(server_.Command({"HDEL", Key("counters"), "9"}).integer, 1);
  EXPECT_EQ(store->Count(true, 9), "000000001");
  EXPECT_TRUE(errors_.Taken().empty());
}

// The same visits through the file store and through Redis: the same
// answers, and each month's stream holds the bytes of that month's file.
TEST_F(RedisStoreTest, RecordsAreTheFileStoresBytes) {
  TempDataDir dir;
  const auto file_store = MakeFileStore();
  const auto redis_store = Store();
  struct Visit {
    bool increment;
    std::int32_t number;
    TDateTime when;
    TWebRequest request;
  };
  const Visit visits[] = {
      {true, 12, {2003, 11, 5, 14, 7, 9}, Request("192.0.2.7", "Agent/1.0", "http://example.org/p")},
      {true, 12, {2003, 11, 5, 14, 7, 10}, Request("", "", "")},
      {false, 12, {2003, 11, 30, 23, 59, 59}, Request("::1", "A\x01\xff", "")},
      {true, 300, {2003, 12, 1, 0, 0, 0}, Request("10.0.0.1", "", "r")},
      {true, -4, {2003, 12, 1, 0, 0, 1}, Request("10.0.0.2", "Agent/2.0", "")},
      {true, 12, {2003, 12, 2, 8, 0, 0}, Request("10.0.0.3", "", "")},
  };
  for (const Visit& visit : visits) {
    EXPECT_EQ(redis_store->CountAndLog(visit.increment, visit.number, visit.when, visit.request),
              file_store->CountAndLog(visit.increment, visit.number, visit.when, visit.request));
  }
  const auto admin = Admin();
  EXPECT_EQ(admin->LogMonths(), (std::vector<std::string>{"200311", "200312"}));
  for (const char* month : {"200311", "200312"}) {
    std::string records;
    admin->ReadLogRecords(month, [&](std::string_view record) { records += record; });
    const std::string file = testing::ReadWholeFile(dir.File(std::string("a_") + month + ".log"));
    EXPECT_FALSE(file.empty());
    EXPECT_EQ(records, file) << month;
  }
  EXPECT_TRUE(errors_.Taken().empty());
}

// The script itself, called twice with the same producer and sequence: the
// second call changes nothing, the record included.
TEST_F(RedisStoreTest, ASequenceAppliedBeforeNeverCountsAgain) {
  auto eval = [&](const std::string& sequence, bool log) {
    std::vector<std::string> args = {"EVAL", kCountScript, log ? "3" : "2", Key("counters"), Key("producers")};
    if (log) args.push_back(Key("log:202402"));
    for (const std::string arg : {"77", sequence.c_str(), "1700000000", "1", "3"}) args.push_back(arg);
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
  EXPECT_EQ(server_.Command({"HGET", Key("producers"), "77"}).text, "2:1700000000");
  EXPECT_EQ(eval("5", true).text, "000000002");
  EXPECT_EQ(server_.Command({"HGET", Key("producers"), "77"}).text, "5:1700000000");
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
  for (int i = 0; i < kThreads * kHits; ++i) EXPECT_EQ(all[i], CounterText(i + 1));
  EXPECT_EQ(Field(5).text, CounterText(kThreads * kHits));
  EXPECT_EQ(server_.Command({"HLEN", Key("producers")}).integer, kThreads + 1);
  EXPECT_TRUE(errors_.Taken().empty());
}

// A server that went away, by SIGTERM or by SIGKILL, and came back on its
// directory and port: each hit meanwhile fails alone, and the counts kept in
// the append-only file go on.
TEST_F(RedisStoreTest, AServerThatIsGoneFailsEachHitUntilItIsBack) {
  const auto store = Store();
  ASSERT_EQ(store->Count(true, 1), kZero);
  int expected = 0;
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
    EXPECT_EQ(store->Count(true, 1), CounterText(++expected));
    if (kill) {
      server_.Kill();
    } else {
      server_.Stop();
    }
    ExpectFailedHit(*store, "");  // on the connection it had
    ExpectFailedHit(*store, "could not connect: Connection refused");
    ExpectFailedHit(*store, "could not connect: Connection refused", true);
    server_.Start();
    EXPECT_EQ(store->Count(true, 1), CounterText(++expected));
  }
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
  EXPECT_EQ(store->Count(true, 2), CounterText(std::stoi(resumed) + 1));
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
  ExpectFailedHit(*store, "READONLY");
}

TEST_F(RedisStoreTest, AServerOutOfMemoryChangesNothing) {
  const auto store = Store();
  ASSERT_EQ(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), kZero);
  ASSERT_EQ(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), "000000001");
  ASSERT_FALSE(server_.Command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}).IsError());
  ASSERT_FALSE(server_.Command({"CONFIG", "SET", "maxmemory", "1"}).IsError());
  ExpectFailedHit(*store, "OOM", true);
  ExpectFailedHit(*store, "OOM");
  ASSERT_FALSE(server_.Command({"CONFIG", "SET", "maxmemory", "0"}).IsError());
  EXPECT_EQ(Field(1).text, "000000001");
  EXPECT_EQ(server_.Command({"XLEN", Key("log:202402")}).integer, 2);
  EXPECT_EQ(store->CountAndLog(true, 1, kWhen, Request("192.0.2.1", "a", "")), "000000002");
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
    for (int i = 1; i <= 3; ++i) {
      if (store->Count(true, 3) != CounterText(i)) return i;
    }
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
  for (int i = 4; i <= 6; ++i) EXPECT_EQ(store->Count(true, 3), CounterText(i));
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
    records.push_back("2024/01/01 00:00:00 " + std::to_string(i) + "/" + CounterText(i) + std::string("\n\0\r\xff", 4) +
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
