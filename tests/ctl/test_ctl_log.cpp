// tolvexapctl log summary and log check, run as the real program over logs
// the tests write with known content.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ctl/logreader.h"
#include "classlib/datetime.h"
#include "counter/accesslog.h"
#include "counter/logaddress.h"
#include "support/child_process.h"
#include "support/tempdir.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

using testing::TempDataDir;

// RunTool takes one end time from this as soon as the child has started, so reading the terminal
// and then waiting for the exit share a single budget instead of getting 120 seconds apiece.
constexpr auto kToolDeadline = std::chrono::seconds(120);

// What one run of the tool left behind. A run killed by a signal keeps status -1, which no
// expected exit status equals, so such a run fails the status checks.
struct ToolResult {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs tolvexapctl with args; with a terminal, its standard error is the
// slave side of a pseudo-terminal whose output lands in `err`. A run_as
// other than -1 is the user (and group) it runs as; that needs root.
ToolResult RunTool(const std::vector<std::string>& args, bool stderr_on_terminal = false,
                   uid_t run_as = static_cast<uid_t>(-1)) {
  // The program's path goes first as argv[0]. TOLVEXAP_CTL_BINARY must be defined when this is
  // compiled.
  std::vector<std::string> argv = {TOLVEXAP_CTL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildOptions options;
  if (stderr_on_terminal) options.terminal = testing::Terminal::kStandardError;
  // uid_t is unsigned, so the -1 that means "no change of user" is its largest value and is
  // compared through the same cast. The user's number doubles as the group's: run_as 65534 gives
  // user 65534 and group 65534.
  if (run_as != static_cast<uid_t>(-1)) options.run_as = testing::RunAs{run_as, static_cast<gid_t>(run_as)};
  testing::ChildProcess child(std::move(argv), options);

  // Taken after the child is constructed, so the time needed to start it is not charged to the
  // tool.
  const auto deadline = testing::ChildProcess::Clock::now() + kToolDeadline;
  // Read while it runs: a full terminal would block it.
  if (stderr_on_terminal) child.ReadTerminalToEnd(kToolDeadline);
  // What the terminal read left of the budget. Without a terminal this is nearly the whole 120
  // seconds; after a read that used it all it is zero or slightly negative.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - testing::ChildProcess::Clock::now());
  // ADD_FAILURE marks the test failed but carries on, so the output gathered so far still reaches
  // the caller's messages. The fatal FAIL could not stand here, because it returns without a value
  // and this function has to return a ToolResult.
  if (!child.WaitExit(left)) {
    child.Kill();
    ADD_FAILURE() << "tolvexapctl did not finish in time";
  }
  ToolResult result;
  // Without a wait status the fallback is -1, whose low seven bits are all set. WIFEXITED is then
  // false, and result.status keeps its own -1.
  const int wait_status = child.Ended().value_or(-1);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  result.out = child.Stdout();
  result.err = stderr_on_terminal ? child.TerminalOutput() : child.Stderr();
  return result;
}

// A visit as the log holds it.
struct Visit {
  std::string time;  // "YYYY/MM/DD hh:nn:ss"
  std::int32_t number = 0;
  // RecordBytes pads this to nine digits: 1 is written as 000000001.
  std::uint32_t count = 0;
  // An empty string means the record has no line for that field. The tests fill a Visit by
  // position, so the order here (time, number, count, then ip, host, agent, from, referer) has to
  // stay as it is or every braced list changes its meaning.
  std::string ip, host, agent, from, referer;
};

// %09u pads with zeros but does not shorten: 12 becomes 000000012, while a value above 999999999
// would come out with ten digits, which the log check does not accept as a time line. The buffer
// holds the ten digits of the largest 32-bit value with room to spare.
std::string NineDigits(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%09u", value);
  return text;
}

std::string RecordBytes(const Visit& visit) {
  std::string record = visit.time + " " + std::to_string(visit.number) + "/" + NineDigits(visit.count) + "\n";
  // The order of this list is part of the format: log check reports a field that comes after a
  // later one, for example IP after AGENT.
  const std::pair<const char*, const std::string*> fields[] = {
      {"IP = ", &visit.ip}, {"HOST = ", &visit.host}, {"AGENT = ", &visit.agent},
      {"FROM = ", &visit.from}, {"REFERE = ", &visit.referer}};
  for (const auto& [label, value] : fields) {
    if (!value->empty()) record += label + *value + "\n";
  }
  // The empty line closes the record. Without it the record counts as torn when another follows,
  // or as incomplete when it is the last.
  return record + "\n";
}

// Binary mode keeps CR and other bytes as given, so offsets worked out from string sizes hold in
// the file. Truncation lets a test write the same month again and replace the earlier log. A
// failed open or write throws, which ends the test there instead of letting the tool read a wrong
// file.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// Splits at newlines and drops them. A final newline adds no empty element: "a\n\nb\n" gives "a",
// "" and "b", and empty text gives no lines at all, so sizes can be compared with the number of
// lines printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// googletest builds a new fixture object for each test, so each has its own data directory object
// and writes the logs it needs itself.
class LogToolTest : public ::testing::Test {
 protected:
  // Puts --data-dir and the directory ahead of the command, so tests pass just the words from
  // "log" onwards. The arguments are taken by value because they are changed here.
  ToolResult Run(std::vector<std::string> args, bool stderr_on_terminal = false) {
    args.insert(args.begin(), {"--data-dir", dir_.Path().string()});
    return RunTool(args, stderr_on_terminal);
  }
  // The tool finds a month's log by this name: "202402" becomes a_202402.log in the data
  // directory. A second call for the same month replaces the file.
  void WriteLog(const std::string& yyyymm, const std::string& bytes) {
    WriteFile(dir_.File("a_" + yyyymm + ".log"), bytes);
  }

  // Declared in the fixture so that Run and WriteLog work on the same directory.
  TempDataDir dir_;
};

// February of a leap year: the 29th is a day of it, the 30th is not.
class SummaryTest : public LogToolTest {
 protected:
  // Writes the one log the summary tests share. By counter it holds 3 hits on 0 (from 300, -5 and
  // 0), 1 on 3 and 3 on 7. Five records carry a referer and six an agent. Changing a visit means
  // changing the expected texts of both tests below.
  void SetUp() override {
    // The visits are not in time order: the 29th comes before the 15th, and 23:59:59 before
    // 12:00:00. The sorted rows expected for the day part therefore show that the summary orders
    // them itself.
    const Visit visits[] = {
        {"2024/02/01 08:00:00", 7, 1, "192.0.2.1", "", "AgentA", "", "http://a.example/"},
        {"2024/02/01 09:00:00", 7, 2, "", "", "AgentA", "", "http://b.example/"},
        {"2024/02/01 10:00:00", 3, 1, "", "", "AgentB", "", ""},
        {"2024/02/29 23:59:59", 7, 3, "192.0.2.9", "client.example", "AgentA", "me@example.org", "http://a.example/"},
        {"2024/02/29 12:00:00", 300, 10, "", "", "", "", "http://a.example/"},  // counted on 0
        {"2024/02/15 00:00:00", -5, 11, "", "", "AgentC", "", ""},              // counted on 0
        {"2024/02/15 00:00:01", 0, 12, "", "", "AgentB", "", "http://c.example/,x"},
    };
    std::string log;
    for (std::size_t i = 0; i < std::size(visits); ++i) {
      log += RecordBytes(visits[i]);
      // Placed between good records, so the figures also show that reading picks up again at the
      // record after the malformed one.
      if (i == 2) log += "2024/02/16 10:00:00 7/00000001\n\n";  // eight digits: malformed
    }
    // Taken before the unfinished record is appended, so it is the offset of that record's first
    // byte, the number the summary reports.
    incomplete_at_ = log.size();
    // Both lines are complete and the closing empty line alone is missing. The record must stay
    // out of the figures, so AgentZ appears in none of the expected parts.
    log += "2024/02/29 23:59:59 7/000000004\nAGENT = AgentZ\n";  // still being written
    WriteLog("202402", log);
  }

  // Set by SetUp while the log is built, because the offset depends on the length of the records
  // before it.
  std::size_t incomplete_at_ = 0;
};

// Assembles the expected output of fifteen runs, three formats for each of five selections, from
// one head per format and one block per part. Comparing whole outputs also catches extra lines,
// wrong order and wrong spacing.
TEST_F(SummaryTest, FiguresAreExactInEveryFormatAndEveryPart) {
  const std::string at = std::to_string(incomplete_at_);
  // Text: a head, then one block a part.
  const std::string text_head =
      "a_202402.log: 7 records\n"
      "1 malformed record skipped (tolvexapctl log check lists it)\n"
      "incomplete last record at offset " + at + ", left for the next run\n"
      "2 records asked for a counter outside 0..255: counted on counter 0, as the hosts count them\n";
  // The keys are the words --by takes, so one name picks the same part out of the text, CSV and
  // JSON maps.
  const std::map<std::string, std::string> text_parts = {
      {"day",
       "Hits per counter per day\n"
       "date        counter          hits\n"
       "2024-02-01        3             1\n"
       "2024-02-01        7             2\n"
       "2024-02-15        0             2\n"
       "2024-02-29        0             1\n"
       "2024-02-29        7             1\n"},
      {"counter",
       "Hits per counter\n"
       "counter          hits\n"
       "      0             3\n"
       "      3             1\n"
       "      7             3\n"},
      {"referer",
       "Top 10 referers: 5 records carry one, 3 distinct\n"
       "        hits  referer\n"
       "           3  http://a.example/\n"
       "           1  http://b.example/\n"
       "           1  http://c.example/,x\n"},
      {"agent",
       "Top 10 agents: 6 records carry one, 3 distinct\n"
       "        hits  agent\n"
       "           3  AgentA\n"
       "           2  AgentB\n"
       "           1  AgentC\n"},
  };
  // All CSV rows share these six columns, and a section leaves empty the ones it does not use: day
  // rows fill date, counter and hits, while referer and agent rows fill value, hits and over.
  const std::string csv_head = "section,date,counter,value,hits,over\n";
  // Totals put their name in the value column and their number in hits. The two outside the range
  // are the visits that asked for 300 and -5; they are also among the 7 records.
  const std::string csv_totals = "total,,,records,7,\ntotal,,,malformed,1,\ntotal,,,outside_range,2,\n";
  // The third referer contains a comma, so its CSV field is quoted; the other values stand bare.
  const std::map<std::string, std::string> csv_parts = {
      {"day",
       "day,2024-02-01,3,,1,\nday,2024-02-01,7,,2,\nday,2024-02-15,0,,2,\nday,2024-02-29,0,,1,\n"
       "day,2024-02-29,7,,1,\n"},
      {"counter", "counter,,0,,3,\ncounter,,3,,1,\ncounter,,7,,3,\n"},
      {"referer",
       "referer,,,http://a.example/,3,0\nreferer,,,http://b.example/,1,0\nreferer,,,\"http://c.example/,x\",1,0\n"},
      {"agent", "agent,,,AgentA,3,0\nagent,,,AgentB,2,0\nagent,,,AgentC,1,0\n"},
  };
  // Ends without a comma or newline, because the loop below puts ",\n" before each part it adds.
  const std::string json_head =
      "{\n"
      "  \"file\": \"a_202402.log\",\n"
      "  \"month\": \"2024-02\",\n"
      "  \"records\": 7,\n"
      "  \"malformed\": 1,\n"
      "  \"incomplete_at\": " + at + ",\n"
      "  \"outside_range\": 2";
  // The JSON names are plural where --by takes the singular, so the map translates: "day" leads to
  // "days".
  const std::map<std::string, std::string> json_parts = {
      {"day",
       "  \"days\": [\n"
       "    {\"date\": \"2024-02-01\", \"counter\": 3, \"hits\": 1},\n"
       "    {\"date\": \"2024-02-01\", \"counter\": 7, \"hits\": 2},\n"
       "    {\"date\": \"2024-02-15\", \"counter\": 0, \"hits\": 2},\n"
       "    {\"date\": \"2024-02-29\", \"counter\": 0, \"hits\": 1},\n"
       "    {\"date\": \"2024-02-29\", \"counter\": 7, \"hits\": 1}\n"
       "  ]"},
      {"counter",
       "  \"counters\": [\n"
       "    {\"counter\": 0, \"hits\": 3},\n"
       "    {\"counter\": 3, \"hits\": 1},\n"
       "    {\"counter\": 7, \"hits\": 3}\n"
       "  ]"},
      {"referer",
       "  \"referers\": {\"carried_by\": 5, \"distinct\": 3, \"exact\": true, \"top\": [\n"
       "    {\"value\": \"http://a.example/\", \"hits\": 3, \"over\": 0, \"cut\": false},\n"
       "    {\"value\": \"http://b.example/\", \"hits\": 1, \"over\": 0, \"cut\": false},\n"
       "    {\"value\": \"http://c.example/,x\", \"hits\": 1, \"over\": 0, \"cut\": false}\n"
       "  ]}"},
      {"agent",
       "  \"agents\": {\"carried_by\": 6, \"distinct\": 3, \"exact\": true, \"top\": [\n"
       "    {\"value\": \"AgentA\", \"hits\": 3, \"over\": 0, \"cut\": false},\n"
       "    {\"value\": \"AgentB\", \"hits\": 2, \"over\": 0, \"cut\": false},\n"
       "    {\"value\": \"AgentC\", \"hits\": 1, \"over\": 0, \"cut\": false}\n"
       "  ]}"},
  };

  // The order the parts appear in when no --by is given. The maps sort by key and could not supply
  // it.
  const std::vector<std::string> all = {"day", "counter", "referer", "agent"};
  // An empty first string stands for a run without --by, which prints all four parts.
  const std::vector<std::pair<std::string, std::vector<std::string>>> selections = {
      {"", all}, {"day", {"day"}}, {"counter", {"counter"}}, {"referer", {"referer"}}, {"agent", {"agent"}}};
  for (const auto& [by, parts] : selections) {
    std::string text = text_head;
    // The totals rows belong to the full CSV alone; a run with --by goes from the head line
    // straight to its section. Text and JSON keep their head in both cases.
    std::string csv = csv_head + (by.empty() ? csv_totals : "");
    std::string json = json_head;
    for (const std::string& part : parts) {
      // In text an empty line separates each part from what stands before it.
      text += "\n" + text_parts.at(part);
      csv += csv_parts.at(part);
      json += ",\n" + json_parts.at(part);
    }
    json += "\n}\n";
    const std::pair<const char*, const std::string*> formats[] = {{"text", &text}, {"csv", &csv}, {"json", &json}};
    for (const auto& [format, expected] : formats) {
      std::vector<std::string> args = {"log", "summary", "--month", "202402", "--format", format};
      if (!by.empty()) args.insert(args.end(), {"--by", by});
      const ToolResult result = Run(args);
      EXPECT_EQ(result.status, 0) << format << " by '" << by << "': " << result.err;
      EXPECT_EQ(result.out, *expected) << format << " by '" << by << "'";
      // Standard error is not a terminal in these runs, so not even a progress line may show up
      // there.
      EXPECT_EQ(result.err, "") << format << " by '" << by << "'";
    }
  }
}

TEST_F(SummaryTest, TopKeepsTheMostFrequentTiesInByteOrder) {
  const ToolResult result = Run({"log", "summary", "--month", "202402", "--by", "referer", "--top", "2", "--format",
                                 "csv"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "section,date,counter,value,hits,over\n"
            "referer,,,http://a.example/,3,0\n"
            "referer,,,http://b.example/,1,0\n");
}

// The last counter is its own; one past it is outside and goes on 0, as the
// hosts count it.
TEST_F(LogToolTest, SummaryTakesTheLastCounterAsItsOwnAndOnePastItAsOutside) {
  // The two numbers sit on either side of the upper limit: 255 is kept as it is, and 256 is
  // counted on 0.
  WriteLog("202403", RecordBytes({"2024/03/01 08:00:00", 255, 1, "", "", "", "", ""}) +
                         RecordBytes({"2024/03/01 09:00:00", 256, 2, "", "", "", "", ""}));
  const ToolResult result = Run({"log", "summary", "--month", "202403", "--format", "csv", "--by", "counter"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "section,date,counter,value,hits,over\n"
            "counter,,0,,1,\n"
            "counter,,255,,1,\n");
  // The CSV of a single section has no totals, so the note about the outside record is looked for
  // in the text form. One such record also exercises the singular wording.
  const ToolResult text = Run({"log", "summary", "--month", "202403"});
  EXPECT_NE(text.out.find("1 record asked for a counter outside 0..255"), std::string::npos) << text.out;
}

// Separates the two kinds of failure: 66 when the log of a valid month does not exist, 2 when an
// argument is refused. In both, the message names the cause and standard output stays empty.
TEST_F(LogToolTest, RefusedArgumentsAndAMissingLogGetTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_message;
  };
  // The message has to give the full path, not just the month.
  const std::string missing = dir_.File("a_203001.log").string();
  // The bad months are a thirteenth month, one that is too short and one with a letter in it. The
  // last three rows name a month without a log, so their status 2 rather than 66 also shows that a
  // bad option is reported ahead of the missing file.
  const Case cases[] = {
      {{"log", "summary", "--month", "203001"}, 66, missing},
      {{"log", "check", "--month", "203001"}, 66, missing},
      {{"log", "summary", "--month", "202613"}, 2, "YYYYMM"},
      {{"log", "check", "--month", "2026"}, 2, "YYYYMM"},
      {{"log", "summary", "--month", "20261x"}, 2, "YYYYMM"},
      {{"log", "summary", "--month", "202601", "--top", "0"}, 2, "--top"},
      {{"log", "summary", "--month", "202601", "--by", "week"}, 2, "--by"},
      {{"log", "summary", "--month", "202601", "--format", "xml"}, 2, "--format"},
  };
  for (const Case& c : cases) {
    const ToolResult result = Run(c.args);
    // Labels a failure with the subcommand and the last argument, such as "summary week".
    const std::string what = c.args[1] + " " + c.args.back();
    EXPECT_EQ(result.status, c.status) << what << ": " << result.err;
    EXPECT_NE(result.err.find(c.in_message), std::string::npos) << what << ": " << result.err;
    EXPECT_EQ(result.out, "") << what;
  }
  // The missing log is one line.
  const ToolResult result = Run({"log", "summary", "--month", "203001"});
  EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
}

// A spool replayed after an outage appends records older than the live ones
// before them: export writes the month in time order, records of one second
// in the log's order; the summary's days are the same either way.
TEST_F(LogToolTest, ExportPutsReplayedRecordsInTimeOrder) {
  const std::string live1 = RecordBytes({"2026/11/02 10:00:00", 1, 1, "192.0.2.1", "", "", "", ""});
  const std::string live2 = RecordBytes({"2026/11/02 10:20:00", 1, 4, "192.0.2.1", "", "", "", ""});
  const std::string live3 = RecordBytes({"2026/11/03 08:00:00", 2, 1, "192.0.2.1", "", "", "", ""});
  const std::string replayed1 = RecordBytes({"2026/11/02 10:05:00", 1, 2, "192.0.2.7", "", "", "", ""});
  // Shares its second with the record before it, so just the log's order can decide between them.
  // A sort that does not keep the order of equal times could swap counts 2 and 3.
  const std::string replayed2 = RecordBytes({"2026/11/02 10:05:00", 1, 3, "192.0.2.8", "", "", "", ""});
  const std::string replayed3 = RecordBytes({"2026/11/01 23:59:59", 3, 1, "192.0.2.9", "", "", "", ""});
  // The earliest record of the month, replayed3 of the 1st, is the last one in the file and has to
  // move all the way to the front.
  WriteLog("202611", live1 + live2 + live3 + replayed1 + replayed2 + replayed3);
  const ToolResult exported = Run({"log", "export", "--month", "202611"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  // Compared byte for byte: export may move records but not alter them. The order is the 1st at
  // 23:59:59, then the 2nd at 10:00, 10:05 twice and 10:20, then the 3rd.
  EXPECT_EQ(exported.out, replayed3 + live1 + replayed1 + replayed2 + live2 + live3);

  const ToolResult summary = Run({"log", "summary", "--month", "202611", "--by", "day", "--format", "csv"});
  EXPECT_EQ(summary.status, 0) << summary.err;
  // The sorted export replaces the log it came from, so the next summary reads the same records in
  // a different order.
  WriteLog("202611", exported.out);
  EXPECT_EQ(Run({"log", "summary", "--month", "202611", "--by", "day", "--format", "csv"}).out, summary.out);
  // Ties the comparison to one known row; two summaries that were both empty would otherwise pass
  // as equal.
  EXPECT_NE(summary.out.find("day,2026-11-01,3,,1,"), std::string::npos) << summary.out;
}

TEST_F(LogToolTest, WithoutMonthReadsTheCurrentLocalMonth) {
  // Read once, so the log's name and the record's time stamp come from the same moment and agree
  // on the month.
  const TDateTime now = Now();
  const std::string yyyymm = FormatDateTime("yyyymm", now);
  // In these formats mm is the month and nn the minutes, which is why the time is spelled
  // hh:nn:ss.
  WriteLog(yyyymm, RecordBytes({FormatDateTime("yyyy/mm/dd hh:nn:ss", now), 5, 1, "", "", "", "", ""}));
  const ToolResult result = Run({"log", "summary", "--by", "counter", "--format", "csv"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "section,date,counter,value,hits,over\ncounter,,5,,1,\n");
}

// A user who may not read the log is told whose it is and how to run as them.
TEST_F(LogToolTest, AUserWhoCannotReadTheLogIsToldWhoCan) {
  // Besides the change of user, the expected messages rely on this: the test creates the files, so
  // they belong to root just when it runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  // The permission bits have to apply to this user, so it must be neither root nor the owner.
  // RunTool uses the same number for the group, which makes it fall under the "others" bits.
  constexpr uid_t kNobody = 65534;
  WriteLog("202402", RecordBytes({"2024/02/01 00:00:00", 1, 1, "", "", "", "", ""}));
  // 0700 as mkdtemp made it: the other user cannot look in; 0711: it can
  // reach the file but not read it.
  const std::pair<std::filesystem::perms, std::string> cases[] = {
      {std::filesystem::perms::owner_all, "the data directory belongs to root"},
      {std::filesystem::perms::owner_all | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
       "it belongs to root"},
  };
  // Readable and writable by the owner alone. With the directory at 0711 this is what stops the
  // other user, so the second case tests the file's own permissions.
  std::filesystem::permissions(dir_.File("a_202402.log"), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
  for (const auto& [mode, whose] : cases) {
    std::filesystem::permissions(dir_.Path(), mode);
    for (const char* command : {"summary", "check"}) {
      // Calls RunTool directly because Run has no way to pass a user on.
      const ToolResult result = RunTool({"--data-dir", dir_.Path().string(), "log", command, "--month", "202402"},
                                        false, kNobody);
      EXPECT_EQ(result.status, 77) << result.err;
      // The whole message is compared, since the command in it is meant to be run as printed: it
      // has to repeat the data directory, the subcommand and the month of the failed call.
      EXPECT_EQ(result.err, "tolvexapctl: cannot read " + dir_.File("a_202402.log").string() + ": permission denied; " +
                                whose + ": runuser -u root -- tolvexapctl --data-dir " + dir_.Path().string() +
                                " log " + command + " --month 202402\n");
      EXPECT_EQ(result.out, "");
    }
  }
}

// Records made by the hosts' own formatter read back as well formed.
TEST_F(LogToolTest, RecordsOfTheWriterAreWellFormed) {
  std::string log;
  // The fields come and go with different divisors (2, 3, 4 and 5), so the forty records mix
  // present and empty fields in many combinations.
  for (int i = 0; i < 40; ++i) {
    TRequestFields fields;
    fields.remote_addr = i % 2 == 0 ? "192.0.2.7" : "";
    fields.remote_host = i % 3 == 0 ? "client.example" : "";
    fields.user_agent = i % 4 == 0 ? "" : "Agent/" + std::to_string(i % 3);
    fields.from = i % 5 == 0 ? "me@example.org" : "";
    fields.referer = i % 2 == 0 ? "http://example.org/" + std::to_string(i % 4) : "";
    // Day 1 + i % 31 stays within December's 31 days and starts again at 1 when i is 31, so the
    // log is also not in time order.
    const TDateTime when{2023, 12, 1 + i % 31, i % 24, i % 60, (i * 7) % 60};
    // Multiples of 3 ask for counter 300, which is outside the range and counted on 0; the others
    // ask for 1 or 2. Of the numbers 0 to 39, 14 are multiples of 3, 13 leave 1 and 13 leave 2,
    // which gives the rows expected below.
    log += FormatAccessLogRecord(when, TWebRequest(std::move(fields)), i % 3 == 0 ? 300 : i % 3, NineDigits(1));
  }
  WriteLog("202312", log);
  const ToolResult check = Run({"log", "check", "--month", "202312"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, "a_202312.log: 40 well-formed records, 0 problems\n");
  const ToolResult counters = Run({"log", "summary", "--month", "202312", "--by", "counter", "--format", "csv"});
  EXPECT_EQ(counters.out, "section,date,counter,value,hits,over\ncounter,,0,,14,\ncounter,,1,,13,\ncounter,,2,,13,\n");
  const ToolResult agents = Run({"log", "summary", "--month", "202312", "--by", "agent", "--format", "csv"});
  // i % 4 != 0 carries one: 30 records, ten of each i % 3.
  EXPECT_EQ(agents.out,
            "section,date,counter,value,hits,over\nagent,,,Agent/0,10,0\nagent,,,Agent/1,10,0\nagent,,,Agent/2,10,0\n");
}

// The writer's records in each address form, IPv4 and IPv6, read as
// well-formed and counted alike.
TEST_F(LogToolTest, RecordsOfEveryAddressFormAreWellFormed) {
  std::string log;
  const TLogAddressForm forms[] = {TLogAddressForm::kFull, TLogAddressForm::kTruncated, TLogAddressForm::kNone};
  // Besides plain IPv4 and IPv6 there is an IPv4 address in its IPv6-mapped form and a text that
  // is no address at all. Four addresses in three forms make twelve records.
  const char* const addresses[] = {"192.0.2.7", "2001:db8:aa:bb::1", "::ffff:198.51.100.9", "not an address"};
  // Runs on across both loops, from 0 to 11, so no two records share a time stamp.
  int second = 0;
  for (const TLogAddressForm form : forms) {
    // The form is not an argument of the formatter but a setting that stays in force for later
    // calls, so it has to be set before the inner loop formats its records.
    SetLogAddressForm(form);
    for (const char* address : addresses) {
      TRequestFields fields;
      fields.remote_addr = address;
      fields.remote_host = "client.example";
      fields.user_agent = "Agent";
      log += FormatAccessLogRecord(TDateTime{2023, 11, 2, 3, 4, second++}, TWebRequest(std::move(fields)), 5,
                                   NineDigits(1));
    }
  }
  // The loop ends with kNone in force. Other tests in this process use the same formatter and
  // would inherit it.
  SetLogAddressForm(TLogAddressForm::kFull);
  // Shows that the setting really changed the bytes: truncated, 2001:db8:aa:bb::1 keeps its first
  // three groups and loses the rest. Without these two checks, twelve records in one and the same
  // form would pass too.
  EXPECT_NE(log.find("IP = 2001:db8:aa::\n"), std::string::npos);
  EXPECT_NE(log.find("IP = -\n"), std::string::npos);
  WriteLog("202311", log);
  const ToolResult check = Run({"log", "check", "--month", "202311"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, "a_202311.log: 12 well-formed records, 0 problems\n");
  const ToolResult counters = Run({"log", "summary", "--month", "202311", "--by", "counter", "--format", "csv"});
  EXPECT_EQ(counters.status, 0) << counters.out;
  EXPECT_EQ(counters.out, "section,date,counter,value,hits,over\ncounter,,5,,12,\n");
}

// Each bad record between good ones, with what check must say of it.
struct BadRecord {
  // The record as it stands in the file, with whatever newlines it has; what is missing at its end
  // is often the point of the case.
  const char* bytes;
  // Searched for inside the reported line, so it may be just the start of the message. Line
  // numbers in it count from the record's own first line, not from the top of the log.
  const char* says;
};
// Used by the check test and by the parser test at the end. A new row must cause exactly one
// problem and leave the good record after it readable, because both tests count on that. The rows
// include values just past a limit, such as 2147483648, one more than the largest signed 32-bit
// number, and 30 February in a leap year.
const BadRecord kBadRecords[] = {
    // The writer closes a record it finds cut short before appending.
    {"2024/02/03 10:0\n\n", "torn record: its time line \"2024/02/03 10:0\" is cut short"},
    {"2024/02/03 10:00:00 1/000000001\nAGENT = x\n", "torn record: it has no closing empty line before the next"},
    {"2024/03/01 10:00:00 1/000000001\n\n", "the time stamp 2024/03/01 10:00:00 is not of the file's month 2024/02"},
    {"2024/02/30 10:00:00 1/000000001\n\n", "the time stamp 2024/02/30 10:00:00 is not a valid time"},
    {"2024/02/03 24:00:00 1/000000001\n\n", "the time stamp 2024/02/03 24:00:00 is not a valid time"},
    {"2024/02/03 10:00:00 1/0000000012\n\n", "line 1 is not a time line: \"2024/02/03 10:00:00 1/0000000012\""},
    {"2024/02/03 10:00:00 007/000000001\n\n", "line 1 is not a time line"},
    {"2024/02/03 10:00:00 -0/000000001\n\n", "line 1 is not a time line"},
    {"2024/02/03 10:00:00 2147483648/000000001\n\n", "the counter number 2147483648 is outside 32 bits"},
    {"2024/02/03 10:00:00 1/000000001\r\n\n", "the time line ends in a carriage return"},
    {"2024/02/03 10:00:00 1/000000001\r\nAGENT = x\r\n\r\n", "the time line ends in a carriage return"},
    {"2024/02/03 10:00:00 1/000000001\nAGNT = x\n\n", "line 2 is not a field line: \"AGNT = x\""},
    {"2024/02/03 10:00:00 1/000000001\nREFERE = r\nAGENT = x\n\n",
     "line 3: the AGENT field comes after the REFERE field"},
    {"2024/02/03 10:00:00 1/000000001\nAGENT = x\nAGENT = y\n\n", "line 3: the AGENT field is repeated"},
    {"2024/02/03 10:00:00 1/000000001\nFROM = \n\n", "line 2: the FROM field is empty"},
    {"\n\n", "2 empty lines where a record should begin"},
    {"garbage \xff\x1b[2J\n\n", "line 1 is not a time line: \"garbage \\xff\\x1b[2J\""},
};

TEST_F(LogToolTest, CheckReportsEachBadRecordAtItsOffset) {
  const std::string good = RecordBytes({"2024/02/02 11:00:00", 4, 9, "192.0.2.1", "", "Agent", "", "http://r/"});
  // The log starts with a good record, and another follows each bad one, so each case also proves
  // that the reader finds its way back.
  std::string log = good;
  std::vector<std::pair<std::size_t, std::string>> expected;
  for (const BadRecord& bad : kBadRecords) {
    // The size before appending is the offset at which the bad record begins.
    expected.emplace_back(log.size(), bad.says);
    log += bad.bytes;
    log += good;
  }
  const std::size_t incomplete_at = log.size();
  // Without even a newline this could still become a good record, so it is reported as incomplete
  // and not counted as a problem.
  log += "2024/02/29 23:59";  // being written
  WriteLog("202402", log);

  const ToolResult result = Run({"log", "check", "--month", "202402"});
  // Problems give status 1 but are the command's normal result: they go to standard output, and
  // standard error stays empty.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = Lines(result.out);
  // One line for each problem, one for the incomplete record and one with the totals: 17 bad
  // records make 19 lines. The assertion is fatal because the lines are indexed below.
  ASSERT_EQ(lines.size(), expected.size() + 2) << result.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string prefix = "a_202402.log offset " + std::to_string(expected[i].first) + ": ";
    // rfind with position 0 can match just at the start, so this tests for a prefix without
    // searching the whole line.
    EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i] << "\nexpected offset " << expected[i].first;
    EXPECT_NE(lines[i].find(expected[i].second), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[expected.size()],
            "a_202402.log: incomplete last record at offset " + std::to_string(incomplete_at) +
                ", left for the next run");
  // One good record after each bad one, plus the one that opens the log: 18 for 17 bad records.
  const std::size_t well_formed = std::size(kBadRecords) + 1;
  EXPECT_EQ(lines.back(), "a_202402.log: " + std::to_string(well_formed) + " well-formed records, " +
                              std::to_string(expected.size()) + " problems");

  // The summary counts every good record, also the one after a torn record
  // that had no closing line, and skips the rest.
  const ToolResult summary = Run({"log", "summary", "--month", "202402", "--by", "counter", "--format", "csv"});
  EXPECT_EQ(summary.status, 0);
  // The good records all ask for counter 4, so a bad record counted by mistake would add a row or
  // raise this number.
  EXPECT_EQ(summary.out, "section,date,counter,value,hits,over\ncounter,,4,," + std::to_string(well_formed) + ",\n");
}

// Check judges an unclosed last record by its finished lines. As long as those are right, more
// bytes could still complete it, and the status stays 0; once a line that ends in a newline is
// wrong, it is a problem with status 1.
TEST_F(LogToolTest, AnUnclosedLastRecordIsLeftUnlessItIsAlreadyWrong) {
  const std::string good = RecordBytes({"2024/02/02 11:00:00", 4, 9, "", "", "", "", ""});
  struct Case {
    const char* tail;
    int status;
    // Either the marker "incomplete", an empty string for no line at all, or text to look for in
    // the reported problem.
    const char* last_lines;  // before the count line
  };
  // Each tail starts right after the one good record, so this offset holds for all the cases.
  const std::string at = std::to_string(good.size());
  const Case cases[] = {
      {"", 0, ""},
      {"2", 0, "incomplete"},
      {"2024/02/02 11:00:01 4/000000010", 0, "incomplete"},
      {"2024/02/02 11:00:01 4/000000010\n", 0, "incomplete"},
      {"2024/02/02 11:00:01 4/000000010\nIP = 192.0.2.1\nAGENT = Agent/1.", 0, "incomplete"},
      {"2024/02/02 11:00:01 4/000000010\nIP = 192.0.2.1\nAGENT = A\n", 0, "incomplete"},
      // Complete lines that no closing line can make right.
      {"2024/02/02 11:00:01 4/0000000100\nIP = 1", 1, "line 1 is not a time line"},
      {"2024/02/02 11:00\nIP = 1", 1, "its time line \"2024/02/02 11:00\" is cut short"},
      {"2024/02/02 11:00:01 4/000000010\nAGENT = A\nIP = 1\n", 1, "the IP field comes after the AGENT field"},
  };
  for (const Case& c : cases) {
    // Replaces the log of the previous case.
    WriteLog("202402", good + c.tail);
    const ToolResult result = Run({"log", "check", "--month", "202402"});
    EXPECT_EQ(result.status, c.status) << c.tail;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_FALSE(lines.empty());
    // An incomplete record counts neither as well formed nor as a problem. With one of a kind, the
    // singular is used.
    EXPECT_EQ(lines.back(),
              std::string("a_202402.log: 1 well-formed record, ") + (c.status ? "1 problem" : "0 problems"))
        << c.tail;
    // "incomplete" is compared as a marker, and the full line is then checked with its offset.
    // Other text that is not empty is taken as part of a problem message.
    if (std::string_view(c.last_lines) == "incomplete") {
      ASSERT_EQ(lines.size(), 2u) << result.out;
      EXPECT_EQ(lines[0], "a_202402.log: incomplete last record at offset " + at + ", left for the next run");
    } else if (*c.last_lines != '\0') {
      ASSERT_EQ(lines.size(), 2u) << result.out;
      EXPECT_EQ(lines[0].rfind("a_202402.log offset " + at + ": ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.last_lines), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines.size(), 1u) << result.out;
    }
  }
}

// Field values are bytes as the client sent them: CR, bytes that are not
// UTF-8, terminal escapes, quotes and commas. Check finds nothing wrong, and
// every format shows them escaped, without a raw control byte.
TEST_F(LogToolTest, ValuesWithAnyBytesAreEscapedInEveryFormat) {
  // A CR at the end of a value is part of the value. At the end of the time line, the same byte is
  // a problem.
  const std::string cr_agent = "Agent\r";
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. The space after \xe9 also ends that escape in
  // the source.
  const std::string latin1_agent = "caf\xe9 \xff\xfe";
  // The literal is split because a hex escape takes as many hex digits as follow, so \x9b2 would
  // be read as one number. The bytes C2 9B are valid UTF-8 for the control character U+009B, so
  // being valid is not enough for a value to be shown raw.
  const std::string escape_agent = "\x1b[31mred\xc2\x9b" "2J\\";
  // E6 97 A5 is a printable character in valid UTF-8 and passes through unchanged. The quotes and
  // the comma are there for the CSV and JSON rules.
  const std::string quoted_referer = "http://example.jp/\xe6\x97\xa5?a=\"b\",c";
  std::string log;
  log += RecordBytes({"2024/02/01 00:00:00", 1, 1, "", "", cr_agent, "", quoted_referer});
  log += RecordBytes({"2024/02/01 00:00:01", 1, 2, "", "", cr_agent, "", quoted_referer});
  log += RecordBytes({"2024/02/01 00:00:02", 1, 3, "", "", latin1_agent, "", ""});
  log += RecordBytes({"2024/02/01 00:00:03", 1, 4, "", "", escape_agent, "", ""});
  WriteLog("202402", log);

  const ToolResult check = Run({"log", "check", "--month", "202402"});
  EXPECT_EQ(check.status, 0) << check.out;

  const std::string shown_cr = "Agent\\r";
  const std::string shown_latin1 = "caf\\xe9 \\xff\\xfe";
  // A backslash in the value is itself doubled, so an escape the tool wrote cannot be confused
  // with the same characters sent by a client.
  const std::string shown_escape = "\\x1b[31mred\\xc2\\x9b2J\\\\";
  const std::string shown_referer = "http://example.jp/\xe6\x97\xa5?a=\"b\",c";
  struct Case {
    const char* by;
    const char* format;
    std::string expected;
  };
  // The CR agent leads with 2 hits. The other two have 1 each and follow in the order of their raw
  // bytes: 0x1B comes before the "c" of "caf". JSON escapes the shown form once more, so the CR
  // appears as two backslashes and an r, and a JSON reader gets the visible \r rather than a
  // control byte. In CSV, quotes inside a quoted field are doubled.
  const Case cases[] = {
      {"agent", "text",
       "a_202402.log: 4 records\n\nTop 10 agents: 4 records carry one, 3 distinct\n        hits  agent\n"
       "           2  " + shown_cr + "\n           1  " + shown_escape + "\n           1  " + shown_latin1 + "\n"},
      {"referer", "text",
       "a_202402.log: 4 records\n\nTop 10 referers: 2 records carry one, 1 distinct\n        hits  referer\n"
       "           2  " + shown_referer + "\n"},
      {"agent", "csv",
       "section,date,counter,value,hits,over\nagent,,,Agent\\r,2,0\nagent,,,\\x1b[31mred\\xc2\\x9b2J\\\\,1,0\n"
       "agent,,,caf\\xe9 \\xff\\xfe,1,0\n"},
      {"referer", "csv",
       "section,date,counter,value,hits,over\nreferer,,,\"http://example.jp/\xe6\x97\xa5?a=\"\"b\"\",c\",2,0\n"},
      {"agent", "json",
       "{\n  \"file\": \"a_202402.log\",\n  \"month\": \"2024-02\",\n  \"records\": 4,\n  \"malformed\": 0,\n"
       "  \"incomplete_at\": null,\n  \"outside_range\": 0,\n"
       "  \"agents\": {\"carried_by\": 4, \"distinct\": 3, \"exact\": true, \"top\": [\n"
       "    {\"value\": \"Agent\\\\r\", \"hits\": 2, \"over\": 0, \"cut\": false},\n"
       "    {\"value\": \"\\\\x1b[31mred\\\\xc2\\\\x9b2J\\\\\\\\\", \"hits\": 1, \"over\": 0, \"cut\": false},\n"
       "    {\"value\": \"caf\\\\xe9 \\\\xff\\\\xfe\", \"hits\": 1, \"over\": 0, \"cut\": false}\n"
       "  ]}\n}\n"},
      {"referer", "json",
       "{\n  \"file\": \"a_202402.log\",\n  \"month\": \"2024-02\",\n  \"records\": 4,\n  \"malformed\": 0,\n"
       "  \"incomplete_at\": null,\n  \"outside_range\": 0,\n"
       "  \"referers\": {\"carried_by\": 2, \"distinct\": 1, \"exact\": true, \"top\": [\n"
       "    {\"value\": \"http://example.jp/\xe6\x97\xa5?a=\\\"b\\\",c\", \"hits\": 2, \"over\": 0, \"cut\": false}\n"
       "  ]}\n}\n"},
  };
  for (const Case& c : cases) {
    const ToolResult result = Run({"log", "summary", "--month", "202402", "--by", c.by, "--format", c.format});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.expected) << c.by << " " << c.format;
    for (const char byte : result.out) {
      // Where char is signed, a byte such as 0xE6 would be negative and pass for a control byte
      // below 0x20; the conversion prevents that. The newline is exempt because it ends the
      // output's own lines.
      const auto value = static_cast<unsigned char>(byte);
      EXPECT_FALSE((value < 0x20 && value != '\n') || value == 0x7F) << c.format << ": raw byte " << int{value};
    }
  }
}

TEST_F(LogToolTest, LongValuesAreCountedByTheirFirstBytes) {
  // A value exactly as long as the part the tool keeps. The length comes from the reader's own
  // constant, so the test follows if that changes.
  const std::string head(ctl::kKeptValueBytes, 'a');
  std::string log;
  log += RecordBytes({"2024/02/01 00:00:00", 1, 1, "", "", head, "", ""});           // exactly kept: not cut
  log += RecordBytes({"2024/02/01 00:00:01", 1, 2, "", "", head + "x", "", ""});     // one byte more: cut
  log += RecordBytes({"2024/02/01 00:00:02", 1, 3, "", "", head + "yyyy", "", ""});  // the same head
  // Far longer than the kept part, yet shown with just its first kKeptValueBytes bytes.
  log += RecordBytes({"2024/02/01 00:00:03", 1, 4, "", "", std::string(200000, 'b'), "", ""});
  WriteLog("202402", log);
  const ToolResult result = Run({"log", "summary", "--month", "202402", "--by", "agent", "--format", "json"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The first three agents count as one value, since they agree in the kept bytes. "cut" is true
  // although the first of them fits exactly: one longer value among those counted is enough.
  EXPECT_NE(result.out.find("{\"value\": \"" + head + "\", \"hits\": 3, \"over\": 0, \"cut\": true}"),
            std::string::npos)
      << result.out.substr(0, 400);
  EXPECT_NE(result.out.find("{\"value\": \"" + std::string(ctl::kKeptValueBytes, 'b') +
                            "\", \"hits\": 1, \"over\": 0, \"cut\": true}"),
            std::string::npos);
}

// More distinct referers than are tracked: the heavy ones are still found,
// and each count is within its stated bound.
TEST_F(LogToolTest, TopValuesStayWithinTheirBoundsPastTheTrackedCount) {
  constexpr int kSingles = 20000;
  // In falling order, because the row at position i + 1 of the result is expected to be heavy
  // number i.
  constexpr int kHeavyHits[] = {900, 600, 300};
  std::string log;
  int heavy_left[] = {kHeavyHits[0], kHeavyHits[1], kHeavyHits[2]};
  // A fixed start value makes the mixture the same in every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  // Runs until the single referers and the heavy hits are both used up. The counters change in the
  // body, since a draw can use up either kind or neither.
  for (int single = 0; single < kSingles || heavy_left[0] + heavy_left[1] + heavy_left[2] > 0;) {
    // Unsigned arithmetic wraps around by definition, which this generator relies on. The pick is
    // taken from bits 16 and 17, because the lowest bits of such a generator repeat after a very
    // short cycle.
    state = state * 1103515245u + 12345u;
    const int pick = static_cast<int>((state >> 16) % 4);
    std::string referer;
    // Picks 0 to 2 name a heavy referer. Pick 3, or a heavy one with no hits left, falls through
    // to a single one. The heavy hits thus run out early, and a long run of new values follows
    // that could push them out of the tracked set.
    if (pick < 3 && heavy_left[pick] > 0) {
      --heavy_left[pick];
      referer = "http://heavy" + std::to_string(pick) + ".example/";
    } else if (single < kSingles) {
      referer = "http://single.example/" + std::to_string(single++);
    } else {
      // The single referers are used up and this pick has no heavy hits left either, so another
      // number is drawn.
      continue;
    }
    log += RecordBytes({"2024/02/01 00:00:00", 1, 1, "", "", "", "", referer});
  }
  WriteLog("202402", log);
  const ToolResult result = Run({"log", "summary", "--month", "202402", "--by", "referer", "--top", "3", "--format",
                                 "csv"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  // The head line and the three rows asked for.
  ASSERT_EQ(lines.size(), 4u) << result.out;
  for (int i = 0; i < 3; ++i) {
    const std::string prefix = "referer,,,http://heavy" + std::to_string(i) + ".example/,";
    ASSERT_EQ(lines[static_cast<std::size_t>(i) + 1].rfind(prefix, 0), 0u) << lines[static_cast<std::size_t>(i) + 1];
    std::istringstream numbers(lines[static_cast<std::size_t>(i) + 1].substr(prefix.size()));
    long long hits = 0;
    long long over = 0;
    char comma = 0;
    numbers >> hits >> comma >> over;
    // "over" says by how much a count may be too high, so the true number lies between hits - over
    // and hits. For the first row that means hits - over is at most 900 and hits at least 900.
    EXPECT_LE(hits - over, kHeavyHits[i]) << lines[static_cast<std::size_t>(i) + 1];
    EXPECT_GE(hits, kHeavyHits[i]) << lines[static_cast<std::size_t>(i) + 1];
  }
  const ToolResult json = Run({"log", "summary", "--month", "202402", "--by", "referer", "--format", "json"});
  // 20000 single and 1800 heavy hits make 21800 records with a referer. That total stays exact;
  // the number of distinct values is no longer known and is given as null.
  const std::string head =
      "\"carried_by\": " + std::to_string(kSingles + 1800) + ", \"distinct\": null, \"exact\": false";
  EXPECT_NE(json.out.find(head), std::string::npos)
      << json.out.substr(0, 300);
  const ToolResult text = Run({"log", "summary", "--month", "202402", "--by", "referer", "--top", "1"});
  // Once counts may be too high, the text form gains an "over" column, which the exact tables
  // above do not have.
  EXPECT_NE(text.out.find("more than 8192 distinct, so a count may be too high, by at most its 'over'\n"
                          "        hits          over  referer\n"),
            std::string::npos)
      << text.out;
}

// A log of some megabytes, over several read blocks: figures exact, and a
// progress line only when standard error is a terminal.
TEST_F(LogToolTest, ProgressOnlyOnATerminalAndFiguresAcrossBlocks) {
  constexpr int kRecords = 30000;
  std::string log;
  // Two days and three counters share the records evenly: i % 2 and i % 3 together give six
  // combinations, so 30000 records make 5000 for each.
  for (int i = 0; i < kRecords; ++i) {
    log += RecordBytes({"2024/02/" + std::string(i % 2 == 0 ? "05" : "06") + " 12:00:00", i % 3, 1, "192.0.2.1",
                        "client.example", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/128.0", "",
                        "http://www.example.org/some/page/" + std::to_string(i % 5) + ".html"});
  }
  // Stops the test if a later change to the record text makes the log too small for its purpose.
  ASSERT_GT(log.size(), 4u * 1024 * 1024);
  WriteLog("202402", log);
  const std::vector<std::string> args = {"log", "summary", "--month", "202402", "--by", "day", "--format", "csv"};
  const std::string expected =
      "section,date,counter,value,hits,over\n"
      "day,2024-02-05,0,,5000,\nday,2024-02-05,1,,5000,\nday,2024-02-05,2,,5000,\n"
      "day,2024-02-06,0,,5000,\nday,2024-02-06,1,,5000,\nday,2024-02-06,2,,5000,\n";

  const ToolResult piped = Run(args);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, expected);
  EXPECT_EQ(piped.err, "");

  const ToolResult on_terminal = Run(args, true);
  EXPECT_EQ(on_terminal.status, 0);
  // The progress line must not touch standard output, so the result is the same as without a
  // terminal.
  EXPECT_EQ(on_terminal.out, expected);
  EXPECT_NE(on_terminal.err.find("tolvexapctl: reading a_202402.log: "), std::string::npos) << on_terminal.err;
  // The line is cleared at the end, leaving the terminal as it was.
  EXPECT_GE(on_terminal.err.size(), 4u);
  // These are four bytes: a carriage return to the start of the line, then the three-byte sequence
  // that erases to its end.
  EXPECT_EQ(on_terminal.err.substr(on_terminal.err.size() - 4), "\r\033[K");
}

// The reader gives the same records and problems however the bytes are cut
// into blocks.
class Collector : public ctl::LogVisitor {
 public:
  // Flattens everything the reader reports about a record into one string, so that comparing two
  // lists compares offsets, day, counter, count and fields at once. A "+" after the bracket marks
  // a value that was cut.
  void OnRecord(const ctl::LogRecord& record) override {
    std::string line = std::to_string(record.offset) + " " + std::to_string(record.day) + " " +
                       std::to_string(record.number) + "/" + std::to_string(record.count);
    for (std::size_t i = 0; i < ctl::kLogFieldCount; ++i) {
      line += " [" + std::string(record.fields[i]) + (record.cut[i] ? "]+" : "]");
    }
    seen.push_back(line);
  }
  // Goes into the same list as the records, so the order of records and problems is compared too.
  // The " ! " tells the two apart.
  void OnProblem(const ctl::LogProblem& problem) override {
    seen.push_back(std::to_string(problem.offset) + " ! " + problem.what);
  }
  std::vector<std::string> seen;
};

TEST(AccessLogParser, BlocksOfAnySizeReadAlike) {
  std::string log;
  for (const BadRecord& bad : kBadRecords) {
    // The agent of 1500 bytes is longer than the largest small block used below, 1031, so this
    // value is spread over at least two blocks whatever the block size.
    log += RecordBytes({"2024/02/02 11:00:00", 4, 9, "192.0.2.1", "h", std::string(1500, 'z'), "f", "http://r/"});
    log += bad.bytes;
  }
  log += "2024/02/02 11:00:00 4/0000";
  // Gives each run a new parser and collector, so nothing carries over between block sizes. Finish
  // comes after the last Feed, when it is known whether a record was left open; its offset, or "-"
  // for none, becomes the last entry.
  const auto read = [&log](std::size_t block) {
    Collector collector;
    ctl::AccessLogParser parser(2024, 2, collector);
    // substr shortens the last block to what is left, so the log's size need not be a multiple of
    // the block size.
    for (std::size_t at = 0; at < log.size(); at += block) parser.Feed(std::string_view(log).substr(at, block));
    const std::optional<std::uint64_t> incomplete = parser.Finish();
    collector.seen.push_back("end " + (incomplete ? std::to_string(*incomplete) : std::string("-")));
    return collector.seen;
  };
  const std::vector<std::string> whole = read(log.size());
  // The unfinished line appended last, "2024/02/02 11:00:00 4/0000", is 26 bytes long.
  EXPECT_EQ(whole.back(), "end " + std::to_string(log.size() - 26));
  // A good record and a problem for each row, plus the end entry, make 35 for 17 rows. This keeps
  // the comparison below from passing on lists that are equal but nearly empty.
  EXPECT_GT(whole.size(), 2 * std::size(kBadRecords));
  // Blocks of one byte put a boundary at every possible place. The other sizes do not line up with
  // the records, so the cuts fall at changing points.
  for (const std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1031}}) {
    EXPECT_EQ(read(block), whole) << "blocks of " << block;
  }
}

}  // namespace
}  // namespace tolvexap
