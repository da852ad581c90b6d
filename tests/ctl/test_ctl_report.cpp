// tolvexapctl log report, run as the real program over logs written by the
// hosts' own formatter with known counts: every bar's title against them and
// against log summary's JSON, the period and counter options, the output
// file, and the line of blocks a text summary gets on a UTF-8 terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "classlib/datetime.h"
#include "counter/accesslog.h"
#include "counter/counterfile.h"
#include "run_ctl.h"
#include "support/child_process.h"
#include "support/tempdir.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

namespace fs = std::filesystem;
using testing::CtlRun;
using testing::RunCtl;
using testing::TempDataDir;

// One record to be written to a test log. An empty agent or referer stands for a request that sent
// none, and the tests leave such hits out of the expected agent and referer lists.
struct Hit {
  TDateTime when;
  std::int32_t number = 0;
  std::string agent;
  std::string referer;
};

// Builds the bytes of a log by running each hit through the hosts' own formatter, in the order
// given and without sorting, so a test can also write records out of time order. The address is
// the same for all of them.
std::string LogOf(const std::vector<Hit>& hits) {
  std::string log;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    TRequestFields fields;
    fields.remote_addr = "192.0.2.1";
    fields.user_agent = hits[i].agent;
    fields.referer = hits[i].referer;
    // The counter text comes from the record's index and wraps after 999, so record 1203 gets the
    // text for 203. No expectation here depends on it.
    log += FormatAccessLogRecord(hits[i].when, TWebRequest(std::move(fields)), hits[i].number,
                                 CounterText(static_cast<std::int32_t>(i % 1000)));
  }
  return log;
}

// Undoes the page's HTML escaping so that titles can be compared with the raw values put in the
// log.
std::string Unescaped(std::string text) {
  static const std::pair<const char*, const char*> kReferences[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  // The order matters: &amp; has to come last. "&amp;lt;" then ends as "&lt;", which is what was
  // escaped; with &amp; first it would be unescaped twice and end as "<". Searching on from at + 1
  // likewise keeps a restored "&" from being matched again.
  for (const auto& [reference, character] : kReferences) {
    for (std::size_t at = text.find(reference); at != std::string::npos; at = text.find(reference, at + 1)) {
      text.replace(at, std::string_view(reference).size(), character);
    }
  }
  return text;
}

// The bars' titles of one section of the page, in order.
std::vector<std::string> Titles(const std::string& page, const std::string& section) {
  const std::size_t begin = page.find("<section id=\"" + section + "\">");
  // A missing section gives an empty list, which then fails the caller's comparison instead of
  // throwing here.
  if (begin == std::string::npos) return {};
  const std::size_t end = page.find("</section>", begin);
  const std::string part = page.substr(begin, end - begin);
  // Matches a group whose class starts with "bar", with or without further lower-case classes, and
  // whose title follows at once. The title's text may not contain "<", so a value that reached the
  // page unescaped, such as "Agent 1 <b>", would go missing from the list and fail the test.
  static const std::regex kTitle("<g class=\"bar[a-z ]*\"[^>]*><title>([^<]*)</title>");
  std::vector<std::string> titles;
  for (auto it = std::sregex_iterator(part.begin(), part.end(), kTitle); it != std::sregex_iterator(); ++it) {
    titles.push_back(Unescaped((*it)[1].str()));
  }
  return titles;
}

// Writes a count as the page does, with thousands separators and a singular for exactly one: "0
// hits", "1 hit", "1,204 hits".
std::string HitsText(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an inserted comma never shifts a place still to be visited. For
  // 1234567 the commas go in at 4 and then at 1, giving 1,234,567; stopping at three digits or
  // fewer avoids a leading comma and keeps the unsigned index from wrapping.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + (n == 1 ? " hit" : " hits");
}

std::string TwoDigits(unsigned n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// A list's titles as the page orders them: most first, ties by name, the
// rest beyond top summed as "other (N nouns)".
std::vector<std::string> ListTitles(const std::map<std::string, std::uint64_t>& counts, std::size_t top,
                                    const std::string& noun) {
  // The map hands over its entries in name order, and the stable sort by count alone keeps that
  // order among equals. A plain sort would leave ties in no fixed order.
  std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> titles;
  std::uint64_t rest = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i < top) {
      titles.push_back(sorted[i].first + ": " + HitsText(sorted[i].second));
    } else {
      rest += sorted[i].second;
    }
  }
  // With exactly top entries or fewer there is no "other" bar. Five counters with a top of 3 end
  // in "other (2 counters): ...", and a single one left over takes the singular noun.
  if (sorted.size() > top) {
    const std::size_t others = sorted.size() - top;
    titles.push_back("other (" + std::to_string(others) + " " + noun + (others == 1 ? "" : "s") +
                     "): " + HitsText(rest));
  }
  return titles;
}

// Gives each test its own data directory, since gtest builds a new fixture object for every test;
// logs written by one are not seen by the next.
class ReportTest : public ::testing::Test {
 protected:
  // Puts --data-dir ahead of the command, so tests pass only the command and its options.
  CtlRun Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--data-dir", dir_.Path().string()});
    return RunCtl(args);
  }
  void WriteLog(const std::string& yyyymm, const std::string& bytes) const { WriteText("a_" + yyyymm + ".log", bytes); }
  void WriteText(const std::string& name, const std::string& bytes) const {
    dir_.Write(name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  TempDataDir dir_;
};

// February of a leap year, with a day of more than a thousand hits and an
// odd counter number, counted as the test knows it.
TEST_F(ReportTest, EveryBarCarriesItsKnownCountAndTheSummarysFigures) {
  std::vector<Hit> hits;
  std::map<int, std::uint64_t> per_day;
  std::map<unsigned, std::uint64_t> per_hour;
  std::map<unsigned, std::uint64_t> per_weekday;  // 1 Monday .. 7 Sunday
  std::map<std::string, std::uint64_t> counters, referers, agents;
  // Records a hit and tallies it in the same step, so the expected figures come from the input and
  // not from reading the log back.
  const auto add = [&](int day, int hour, std::int32_t number, std::string agent, std::string referer) {
    hits.push_back(Hit{TDateTime{2024, 2, day, hour, (day * 7) % 60, hour % 60}, number, agent, referer});
    ++per_day[day];
    ++per_hour[static_cast<unsigned>(hour)];
    // The weekday is worked out from the calendar date, and iso_encoding gives Sunday as 7 where
    // c_encoding would give 0, matching the page's Monday-first order.
    const std::chrono::weekday weekday{std::chrono::sys_days{std::chrono::year{2024} / 2 / day}};
    ++per_weekday[weekday.iso_encoding()];
    // A number outside 0..255 is expected under counter 0, so the hits made with 300 raise that
    // bar.
    ++counters["counter " + std::to_string(number >= 0 && number < 256 ? number : 0)];
    // Hits without a referer or agent get no entry, so the lists may add up to less than the
    // total.
    if (!referer.empty()) ++referers[referer];
    if (!agent.empty()) ++agents[agent];
  };
  // The busy day: 1204 hits over 24 hours give hours 0 to 3 51 hits each and the others 50, and
  // every second hit carries the referer, 602 in all.
  for (int i = 0; i < 1204; ++i) add(3, i % 24, 7, "Busy/1.0", i % 2 == 0 ? "http://busy.example/" : "");
  for (int i = 0; i < 300; ++i) {
    // As 7 and 29 share no factor, any 29 consecutive values of i reach each day of the month
    // once, though not in date order: 1, 8, 15, 22, 29, 7 and so on. The report therefore can't
    // rely on the log being sorted.
    const int day = 1 + (i * 7) % 29;
    // Of the 300 rounds 30 are skipped, ten for each of the three days, which leaves 270 hits here
    // and 1,474 in all.
    if (day == 3 || day == 10 || day == 11) continue;  // the busy day's own, and days without hits
    // The "<b>", the quotes and the "&" make the page escape its titles. Referers go only to an i
    // not divisible by 3, so p is 1, 2, 4 or 5.
    add(day, (i * 5) % 24, i % 9 == 0 ? 300 : i % 4, "Agent " + std::to_string(i % 5) + " <b>",
        i % 3 == 0 ? "" : "http://r.example/?p=\"" + std::to_string(i % 6) + "\"&x");
  }
  WriteLog("202402", LogOf(hits));

  const CtlRun run = Run({"log", "report", "--month", "202402", "--top", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& page = run.out;

  // All 29 days are expected, the 10th and 11th too: indexing the map for a day without hits
  // yields 0, and the page must show that as a bar of "0 hits".
  std::vector<std::string> days;
  for (int day = 1; day <= 29; ++day)
    days.push_back("2024-02-" + TwoDigits(static_cast<unsigned>(day)) + ": " + HitsText(per_day[day]));
  EXPECT_EQ(Titles(page, "days"), days);
  // The expected titles come from HitsText, so this pins one of them to a literal and keeps a
  // mistake in the helper from going unnoticed.
  EXPECT_NE(std::find(days.begin(), days.end(), "2024-02-03: 1,204 hits"), days.end());
  std::vector<std::string> hours;
  for (unsigned hour = 0; hour < 24; ++hour) {
    hours.push_back(TwoDigits(hour) + ":00\u2013" + TwoDigits(hour) + ":59: " + HitsText(per_hour[hour]));
  }
  EXPECT_EQ(Titles(page, "hours"), hours);
  const char* const names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  std::vector<std::string> weekdays;
  for (unsigned day = 1; day <= 7; ++day)
    weekdays.push_back(std::string(names[day - 1]) + ": " + HitsText(per_weekday[day]));
  EXPECT_EQ(Titles(page, "weekdays"), weekdays);

  // Ties in the lists fall to the name's order; counter 10 would sort
  // before counter 2 by name, but there are only 0..3 and 7.
  EXPECT_EQ(Titles(page, "counters"), ListTitles(counters, 3, "counter"));
  EXPECT_EQ(Titles(page, "referers"), ListTitles(referers, 3, "referer"));
  EXPECT_EQ(Titles(page, "agents"), ListTitles(agents, 3, "agent"));
  // The page's total has no noun, so the text is cut at its first space: "1,474 hits" becomes
  // "1,474".
  EXPECT_NE(page.find("<dt>Hits</dt><dd>" + HitsText(hits.size()).substr(0, HitsText(hits.size()).find(' ')) + "</dd>"),
            std::string::npos);

  // The same figures as log summary's.
  const CtlRun summary = Run({"log", "summary", "--month", "202402", "--format", "json", "--top", "3"});
  ASSERT_EQ(summary.status, 0) << summary.err;
  const nlohmann::json json = nlohmann::json::parse(summary.out);
  EXPECT_EQ(json["records"].get<std::uint64_t>(), hits.size());
  std::map<std::string, std::uint64_t> summary_days;
  // Rows are added up by date, so it doesn't matter whether the summary gives a date one row or
  // several. A date it leaves out reads as 0 below.
  for (const auto& row : json["days"]) summary_days[row["date"].get<std::string>()] += row["hits"].get<std::uint64_t>();
  for (int day = 1; day <= 29; ++day) {
    EXPECT_EQ(summary_days["2024-02-" + TwoDigits(static_cast<unsigned>(day))], per_day[day]) << day;
  }
  std::map<std::string, std::uint64_t> summary_referers;
  for (const auto& row : json["referers"]["top"]) summary_referers[row["value"].get<std::string>()] = row["hits"];
  const std::vector<std::string> referer_titles = Titles(page, "referers");
  for (const auto& [value, count] : summary_referers) {
    EXPECT_NE(std::find(referer_titles.begin(), referer_titles.end(), value + ": " + HitsText(count)),
              referer_titles.end())
        << value;
  }
  // Five distinct referers were written: the busy one and four with p.
  EXPECT_NE(page.find("<dt>Distinct referers</dt><dd>" + std::to_string(json["referers"]["distinct"].get<int>())),
            std::string::npos);
  // The trailing space tells a timestamp from the day's bar title, which has a colon there. It is
  // the earliest hit by time, although the log's first record is from the 3rd.
  EXPECT_NE(page.find("2024-02-01 "), std::string::npos);
  // 30 of the hits were made with 300. They are reported here as well as being counted under
  // counter 0.
  EXPECT_NE(page.find(HitsText(json["outside_range"].get<std::uint64_t>()) + " asked for a counter outside 0..255"),
            std::string::npos);
}

// More distinct referers than are tracked: the list says it is bounded,
// marks the counts that may be high, and its bars still add up to every
// hit that carried one; the figures are the summary's.
TEST_F(ReportTest, ABoundedListSaysSoAndStillAddsUp) {
  std::vector<Hit> hits;
  // These come first in the log, so this referer is met before the tracked ones run out. Together
  // with the 9000 single ones it makes 9,001 distinct values and 9,100 hits.
  for (int i = 0; i < 100; ++i) hits.push_back({{2026, 12, 1, 1, 0, 0}, 1, "", "http://often.example/"});
  for (int i = 0; i < 9000; ++i) {
    hits.push_back({{2026, 12, 1 + i % 28, 2, 0, 0}, 1, "", "http://once.example/" + std::to_string(i)});
  }
  WriteLog("202612", LogOf(hits));
  const CtlRun run = Run({"log", "report", "--month", "202612", "--top", "5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("<dt>Distinct referers</dt><dd>more than 8,192</dd>"), std::string::npos);
  EXPECT_NE(run.out.find("9,100 of 9,100 hits carried one, more than 8,192 distinct: only that many are tracked"),
            std::string::npos);
  const std::vector<std::string> titles = Titles(run.out, "referers");
  // The five asked for and the "other" bar.
  ASSERT_EQ(titles.size(), 6u);
  EXPECT_EQ(titles.front(), "http://often.example/: 100 hits");
  // Here "other" gives no number of referers, unlike in ListTitles, because the distinct count is
  // known only as more than 8,192.
  EXPECT_TRUE(titles.back().starts_with("other: ")) << titles.back();

  const CtlRun summary = Run({"log", "summary", "--month", "202612", "--format", "json", "--top", "5"});
  const nlohmann::json top = nlohmann::json::parse(summary.out)["referers"]["top"];
  ASSERT_EQ(top.size(), 5u);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < top.size(); ++i) {
    const auto count = top[i]["hits"].get<std::uint64_t>();
    // How far the count may be too high. At 0 the count is exact and the title is the plain one;
    // otherwise the title must give both the bound and the possible excess.
    const auto over = top[i]["over"].get<std::uint64_t>();
    sum += count;
    const std::string value = top[i]["value"].get<std::string>();
    EXPECT_EQ(titles[i],
              over == 0 ? value + ": " + HitsText(count)
                        : value + ": at most " + HitsText(count) + " (up to " + std::to_string(over) + " too many)");
  }
  EXPECT_NE(titles[1].find("at most"), std::string::npos) << titles[1];
  // The last bar takes whatever the five listed counts leave of the 9,100 hits, so the bars add up
  // even where single counts are only upper bounds.
  EXPECT_EQ(titles.back(), "other: " + HitsText(9100 - sum));
}

// --from..--to across two months, only some counters, a month with no log
// between them; records outside the days, or of other counters, are not
// counted, damaged ones are counted as log check counts them.
TEST_F(ReportTest, APeriodAcrossMonthsOfChosenCounters) {
  // Only the hits of A and B on the 31st count: "early" falls one second before the period, and
  // the last formatted record belongs to counter 5. The hand-written text after them is the
  // damaged record.
  WriteLog("202312", LogOf({{{2023, 12, 30, 23, 59, 59}, 1, "early", ""},
                            {{2023, 12, 31, 8, 0, 1}, 1, "A", "http://x.example/"},
                            {{2023, 12, 31, 9, 0, 0}, 2, "B", ""},
                            {{2023, 12, 31, 9, 30, 0}, 5, "other counter", ""}}) +
                         "2023/12/31 10:00:00 1/00000001\n\n");
  // Kept apart from the unfinished record added to it, because its length is the offset at which
  // the report must say that record starts.
  const std::string february = LogOf({{{2024, 2, 1, 0, 0, 0}, 2, "A", ""}, {{2024, 2, 2, 12, 0, 0}, 1, "late", ""}});
  WriteLog("202402", february + "2024/02/01 13:00:00 1/000000004\nAGENT = still being written\n");
  const CtlRun run = Run({"log", "report", "--from", "2023-12-31", "--to", "2024-02-01", "--counter", "1", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> days = Titles(run.out, "days");
  // 33 days: the last of December, 31 in January and the first of February. January has no log,
  // yet its days still get bars with 0 hits.
  ASSERT_EQ(days.size(), 33u);
  EXPECT_EQ(days.front(), "2023-12-31: 2 hits");
  EXPECT_EQ(days[1], "2024-01-01: 0 hits");
  EXPECT_EQ(days.back(), "2024-02-01: 1 hit");
  // A has one hit in each month, so the agents are added up across the logs; "early", "late" and
  // "other counter" must not appear.
  EXPECT_EQ(Titles(run.out, "agents"), (std::vector<std::string>{"A: 2 hits", "B: 1 hit"}));
  EXPECT_EQ(Titles(run.out, "counters"), (std::vector<std::string>{"counter 2: 2 hits", "counter 1: 1 hit"}));
  EXPECT_NE(run.out.find("<h1>Hits, 2023-12-31 to 2024-02-01</h1>"), std::string::npos);
  EXPECT_NE(run.out.find("counters 1, 2; from a_202312.log, a_202402.log"), std::string::npos);
  EXPECT_NE(run.out.find("No log for 2024-01"), std::string::npos);
  EXPECT_NE(run.out.find("An incomplete last record in a_202402.log at offset " + std::to_string(february.size()) +
                         " is left for the next run."),
            std::string::npos);
  EXPECT_NE(run.out.find("<dt>First hit</dt><dd>2023-12-31 08:00:01</dd>"), std::string::npos);
  EXPECT_NE(run.out.find("<dt>Last hit</dt><dd>2024-02-01 00:00:00</dd>"), std::string::npos);

  // The check of the same December log finds one problem, the figure the report must give for
  // skipped records.
  const CtlRun check = Run({"log", "check", "--month", "202312"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("1 problem"), std::string::npos) << check.out;
  EXPECT_NE(run.out.find("1 damaged record skipped in the logs read (tolvexapctl log check lists it)"),
            std::string::npos);
}

TEST_F(ReportTest, APeriodWithoutHitsSaysSo) {
  WriteLog("202611", "");
  WriteLog("202612", LogOf({{{2026, 12, 5, 1, 2, 3}, 4, "A", ""}}));
  struct Case {
    std::vector<std::string> args;
  };
  // Three ways to have nothing to count: a log that exists but is empty, a counter other than the
  // only one hit, and days after the only hit. In each a log was found, so the status is 0 and not
  // 66.
  const Case cases[] = {
      {{"--month", "202611"}},
      {{"--month", "202612", "--counter", "3"}},
      {{"--from", "2026-12-06", "--to", "2026-12-31"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"log", "report"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CtlRun run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("<p class=\"empty\">No hits in this period.</p>"), std::string::npos) << c.args[1];
    EXPECT_NE(run.out.find("<dt>Hits</dt><dd>0</dd>"), std::string::npos);
    // No charts are drawn at all, but the page is still complete to its closing tag.
    EXPECT_EQ(run.out.find("<svg"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("</html>\n"));
  }
}

TEST_F(ReportTest, RefusedArgumentsAndMissingLogsGetTheirStatus) {
  WriteLog("202612", LogOf({{{2026, 12, 5, 1, 2, 3}, 4, "A", ""}}));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  };
  // Arguments refused give status 2 and a period without any log gives 66, with the first month's
  // log named. From 2025-12-01 to 2026-12-02 is 367 days because both ends count.
  const Case cases[] = {
      {{"--from", "2026-12-01"}, 2, "--to"},
      {{"--to", "2026-12-01"}, 2, "--from"},
      {{"--month", "202612", "--from", "2026-12-01", "--to", "2026-12-02"}, 2, "excludes"},
      {{"--from", "2026-02-30", "--to", "2026-12-02"}, 2, "YYYY-MM-DD"},
      {{"--from", "2026-12-1", "--to", "2026-12-02"}, 2, "YYYY-MM-DD"},
      {{"--from", "2026-12-02", "--to", "2026-12-01"}, 2, "before"},
      {{"--from", "2025-12-01", "--to", "2026-12-02"}, 2, "at most 366 days, not 367"},
      {{"--month", "202612", "--counter", "256"}, 2, "--counter"},
      {{"--month", "202612", "--top", "0"}, 2, "--top"},
      {{"--month", "202611"}, 66, "a_202611.log"},
      {{"--from", "2026-10-01", "--to", "2026-11-30"}, 66, "a_202610.log"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"log", "report"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CtlRun run = Run(args);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    // A failed run must leave standard output empty, so that a redirected report never holds half
    // a page or an error text.
    EXPECT_EQ(run.out, "");
  }
  // A year of a leap year's days is the most.
  EXPECT_EQ(Run({"log", "report", "--from", "2024-01-01", "--to", "2024-12-31"}).status, 66);
}

TEST_F(ReportTest, OutputFileIsNotReplacedWithoutForce) {
  WriteLog("202612", LogOf({{{2026, 12, 5, 1, 2, 3}, 4, "A", ""}}));
  const fs::path out = dir_.File("report.html");
  // Serves as the reference: the file must hold the same bytes, which also means that nothing in
  // the page may change from one run to the next.
  const CtlRun to_stdout = Run({"log", "report", "--month", "202612"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;

  CtlRun run = Run({"log", "report", "--month", "202612", "-o", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(testing::ReadWholeFile(out), to_stdout.out);
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must let only the owner read and write the
  // report.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Puts known text in place of the report, so that a refused run can be told from one that wrote
  // the same page again.
  WriteText("report.html", "keep");
  run = Run({"log", "report", "--month", "202612", "-o", out.string()});
  EXPECT_EQ(run.status, 73);
  EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
  EXPECT_EQ(testing::ReadWholeFile(out), "keep");
  run = Run({"log", "report", "--month", "202612", "-o", out.string(), "--force"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::ReadWholeFile(out), to_stdout.out);

  // A month without a log leaves no file behind.
  const fs::path never = dir_.File("never.html");
  EXPECT_EQ(Run({"log", "report", "--month", "202611", "-o", never.string()}).status, 66);
  EXPECT_FALSE(fs::exists(never));
}

// The summary's text on a terminal of its own, with the locale given.
std::string SummaryOnTerminal(const TempDataDir& dir, const std::string& lang, const std::vector<std::string>& more) {
  testing::ChildOptions options;
  options.terminal = testing::Terminal::kControlling;
  // Both of these take precedence over LANG, so a value inherited from the test's own environment
  // would hide the locale under test.
  options.unset_env = {"LC_ALL", "LC_CTYPE"};
  options.set_env = {{"LANG", lang}};
  std::vector<std::string> argv = {
      testing::CtlBinary(), "--data-dir", dir.Path().string(), "log", "summary", "--month", "202402"};
  argv.insert(argv.end(), more.begin(), more.end());
  testing::ChildProcess child(std::move(argv), options);
  // The output is read to its end before waiting for the exit; a child whose terminal buffer had
  // filled up would otherwise block and never finish.
  child.ReadTerminalToEnd(std::chrono::seconds(60));
  EXPECT_TRUE(child.WaitExit(std::chrono::seconds(10)).has_value());
  return child.TerminalOutput();
}

TEST_F(ReportTest, TextSummaryShowsTheDaysAsBlocksOnlyOnAUtf8Terminal) {
  std::vector<Hit> hits;
  // Eight, four and one hits, 13 in all, so the heights against the highest day are 8/8, 4/8 and
  // 1/8.
  for (int i = 0; i < 8; ++i) hits.push_back({{2024, 2, 2, 1, 0, i}, 1, "", ""});
  for (int i = 0; i < 4; ++i) hits.push_back({{2024, 2, 4, 1, 0, i}, 1, "", ""});
  hits.push_back({{2024, 2, 29, 1, 0, 0}, 1, "", ""});
  WriteLog("202402", LogOf(hits));
  // One block a day: none on the 1st, the highest on the 2nd, half on the
  // 4th, the lowest for one hit.
  const std::string blocks = " \u2588 \u2584" + std::string(24, ' ') + "\u2581";
  const std::string shown = SummaryOnTerminal(dir_, "C.UTF-8", {});
  // The terminal turns each newline into a carriage return and a newline. Matching the line's end
  // also shows that nothing follows the last day.
  EXPECT_NE(shown.find("hits per day: " + blocks + "\r\n"), std::string::npos) << shown;
  // Each case takes away one condition: a UTF-8 locale, the text format, or the summary without
  // --by.
  for (const auto& [lang, more] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"C", {}},
                                                                     {"C.UTF-8", {"--format", "json"}},
                                                                     {"C.UTF-8", {"--format", "csv"}},
                                                                     {"C.UTF-8", {"--by", "agent"}}}) {
    const std::string other = SummaryOnTerminal(dir_, lang, more);
    EXPECT_EQ(other.find("hits per day"), std::string::npos) << lang << " " << ::testing::PrintToString(more);
    // The total must still be there; without this check a run that printed nothing would pass the
    // one above.
    EXPECT_NE(other.find("13"), std::string::npos) << other;
  }
  // Here the output is captured and not a terminal, so the line must be missing whatever the
  // locale.
  const CtlRun piped = Run({"log", "summary", "--month", "202402"});
  EXPECT_EQ(piped.out.find("hits per day"), std::string::npos);
}

}  // namespace
}  // namespace tolvexap
