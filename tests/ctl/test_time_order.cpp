// The time order of a month's log records, in memory and past the run limit
// through temporary files, fed in pieces of any size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/time_order.h"

namespace tolvexap::ctl {
namespace {

std::string Record(const std::string& time, int number, const std::string& ip = "192.0.2.1") {
  return time + " " + std::to_string(number) + "/000000001\nIP = " + ip + "\n\n";
}

std::string Ordered(const std::string& log, std::size_t run_limit, std::size_t piece) {
  TTimeOrder order(run_limit);
  for (std::size_t at = 0; at < log.size(); at += piece) order.Add(std::string_view(log).substr(at, piece));
  std::string out;
  order.Finish([&out](std::string_view bytes) { out.append(bytes); });
  return out;
}

// Each case in memory, past a run limit of one record, and fed a byte, a few
// bytes and all at once: the same bytes each time.
TEST(TimeOrder, RecordsGoWhereTheirTimePutsThem) {
  const std::string a = Record("2026/11/02 10:00:00", 1);
  const std::string b = Record("2026/11/02 10:00:05", 2);
  const std::string b2 = Record("2026/11/02 10:00:05", 3, "192.0.2.2");  // same second, later in the log
  const std::string c1 = Record("2026/11/02 11:30:00", 4);
  const std::string d = Record("2026/11/03 00:00:00", 5);
  const std::string torn = "2026/11/0\n\n";      // not a time line: stays behind the record before it
  const std::string open = "2026/11/02 09:00:00 6/000000001\nIP = 192.0.2.3\n";  // still being written
  struct Case {
    const char* what;
    std::string log;
    std::string ordered;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"in order, byte for byte", a + b + b2 + c1 + d, a + b + b2 + c1 + d},
      {"replayed after the live ones", a + d + b + c1, a + b + c1 + d},
      {"a tie keeps the log's order", b2 + a + b, a + b2 + b},
      {"replayed twice over", c1 + d + a + b2 + b, a + b2 + b + c1 + d},
      {"a torn piece follows its record", d + torn + a, a + d + torn},
      {"a torn piece first stays first", torn + b + a, torn + a + b},
      {"the open end stays last", d + a + open, a + d + open},
      {"only an open end", open, open},
  };
  for (const Case& c : cases) {
    for (const std::size_t limit : {TTimeOrder::kDefaultRunLimit, std::size_t{1}, std::size_t{150}}) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::max<std::size_t>(c.log.size(), 1)}) {
        EXPECT_EQ(Ordered(c.log, limit, piece), c.ordered) << c.what << ", run limit " << limit << ", pieces of "
                                                            << piece;
      }
    }
  }
}

// Many runs merged: an outage's worth of replayed records behind the live
// ones, each second with two records that must keep their order.
TEST(TimeOrder, ManyRunsMergeStably) {
  std::vector<std::string> live, replayed, expected;
  for (int minute = 0; minute < 60; ++minute) {
    char time[32];
    std::snprintf(time, sizeof time, "2026/11/02 10:%02d:00", minute);
    std::vector<std::string>& into = minute % 3 == 0 ? replayed : live;
    const std::string first = Record(time, minute, "192.0.2.1");
    const std::string second = Record(time, minute, "192.0.2.2");
    into.push_back(first);
    into.push_back(second);
    expected.push_back(first);
    expected.push_back(second);
  }
  std::string log, ordered;
  for (const std::string& r : live) log += r;
  for (const std::string& r : replayed) log += r;
  for (const std::string& r : expected) ordered += r;
  for (const std::size_t limit : {std::size_t{200}, std::size_t{1000}, TTimeOrder::kDefaultRunLimit}) {
    EXPECT_EQ(Ordered(log, limit, 4096), ordered) << "run limit " << limit;
  }
}

}  // namespace
}  // namespace tolvexap::ctl
