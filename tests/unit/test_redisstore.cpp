// The Redis store against a redis-server of the test's own: the file
// store's counting rule and records, the producers' sequence, threads and
// forks, and every failure answered with "000000000" and one line.
#include "counter/redisstore.h"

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
#include "counter/accesslog.h"
#include "counter/counterfile.h"
#include "counter/redisscripts.h"
#include "counter/store.h"
#include "support/redis_server.h"
#include "unit/counting_support.h"
#include "web/mustnotwait.h"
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
  std::string Key(const char* name) const { return "{" + prefix_ + "}:" + name; }
  RedisValue Field(std::size_t slot) const {
    return server_.Command({"HGET", Key("counters"), std::to_string(slot)});
  }
  void SetField(std::size_t slot, const std::string& bytes) const {
    ASSERT_EQ(server_.Command({"HSET", Key("counters"), std::to_string(slot), bytes}).kind,
              RedisValue::Kind::kInteger);
  }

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
  EXPECT_EQ(redis_store->LogMonths(), (std::vector<std::string>{"200311", "200312"}));
  for (const char* month : {"200311", "200312"}) {
    std::string records;
    redis_store->ReadLogRecords(month, [&](std::string_view record) { records += record; });
    const std::string file = testing::ReadWholeFile(dir.File(std::string("a_") + month + ".log"));
    EXPECT_FALSE(file.empty());
    EXPECT_EQ(records, file) << month;
  }
  EXPECT_TRUE(errors_.Taken().empty());
}

}  // namespace
}  // namespace tolvexap
