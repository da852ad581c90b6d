// Local time and the formatting patterns of the class library.
#include "classlib/datetime.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace tolvexap {
namespace {

// The tuple refers into t, so t must outlive it; a temporary lasts to the end of the full
// expression, which is enough inside one check. Tuples compare from year down to second, so their
// order is the order in time.
auto Fields(const TDateTime& t) { return std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second); }

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was not set at all, which is not the same as TZ set to an empty string, so the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

TEST(DateTime, FormatsTheTokensWithLiteralSeparators) {
  const TDateTime visit{2003, 11, 5, 14, 7, 9};
  const TDateTime new_year{2004, 1, 1, 0, 0, 0};
  struct Case {
    const char* pattern;
    const TDateTime& value;
    const char* expected;
  };
  // The month is mm and the minute nn, so 14:07 in November gives 11 and 07.
  const Case cases[] = {
      {"yyyy/mm/dd hh:nn:ss ", visit, "2003/11/05 14:07:09 "},
      {"yyyy/mm/dd hh:nn:ss ", new_year, "2004/01/01 00:00:00 "},
      {"yyyymm", visit, "200311"},
      {"yyyymm", new_year, "200401"},
      {"yy-dd", new_year, "04-01"},
      {"dd.mm.yyyy", visit, "05.11.2003"},
      {"yyyyy", visit, "2003y"},         // longest token first, the rest is text
      {"m y n s h d", visit, "m y n s h d"},  // single letters are text
      {"", visit, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateTime(c.pattern, c.value), c.expected) << c.pattern;
}

TEST(DateTime, LocalTimeFollowsTheTimeZone) {
  constexpr std::time_t kVisit = 1068041229;         // 2003-11-05 14:07:09 UTC
  constexpr std::time_t kLastOfNovember = 1070236799;  // 2003-11-30 23:59:59 UTC
  {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(Fields(LocalTime(kVisit)), Fields(TDateTime{2003, 11, 5, 14, 7, 9}));
    EXPECT_EQ(Fields(LocalTime(kLastOfNovember)), Fields(TDateTime{2003, 11, 30, 23, 59, 59}));
    // One second later both day and month roll over.
    EXPECT_EQ(Fields(LocalTime(kLastOfNovember + 1)), Fields(TDateTime{2003, 12, 1, 0, 0, 0}));
  }
  {
    // In POSIX form JST-9 is nine hours ahead of UTC: 14:07:09 reads 23:07:09, and the last second
    // of November is already 08:59:59 on 1 December.
    ScopedTimeZone tokyo("JST-9");
    EXPECT_EQ(Fields(LocalTime(kVisit)), Fields(TDateTime{2003, 11, 5, 23, 7, 9}));
    EXPECT_EQ(Fields(LocalTime(kLastOfNovember)), Fields(TDateTime{2003, 12, 1, 8, 59, 59}));
  }
}

TEST(DateTime, NowIsTheLocalClock) {
  ScopedTimeZone zone("JST-9");
  // Reading the clock on both sides lets a second tick over during the test without failing it.
  const TDateTime before = LocalTime(std::time(nullptr));
  const TDateTime now = Now();
  const TDateTime after = LocalTime(std::time(nullptr));
  EXPECT_LE(Fields(before), Fields(now));
  EXPECT_LE(Fields(now), Fields(after));
}

}  // namespace
}  // namespace tolvexap
