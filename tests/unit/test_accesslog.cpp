// The access log: record format, monthly files, appends from many writers.
#include "counter/accesslog.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/datetime.h"
#include "counter/counterfile.h"
#include "counter/exclusive.h"
#include "support/counter_form.h"
#include "unit/counting_support.h"
#include "unit/file_faults.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

using testing::ChildChannel;
using testing::ErrorCapture;
using testing::ForkedChild;
using testing::FullPipe;
using testing::FillFileSystem;
using testing::MountSmallFileSystem;
using testing::RunChildrenAtOnce;
using testing::StuckWritingStandardError;
using testing::TempDataDir;
using testing::TestLockName;

constexpr std::uint32_t kLongWaitMs = 20000;
constexpr TDateTime kVisit{2003, 11, 5, 14, 7, 9};

TWebRequest Request(std::string ip, std::string host, std::string agent, std::string from, std::string referer) {
  TRequestFields fields;
  fields.remote_addr = std::move(ip);
  fields.remote_host = std::move(host);
  fields.user_agent = std::move(agent);
  fields.from = std::move(from);
  fields.referer = std::move(referer);
  return TWebRequest(std::move(fields));
}

std::string AsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AccessLogRecord, HasLinesOnlyForNonEmptyFieldsInFixedOrder) {
  struct Case {
    const char* name;
    TWebRequest request;
    std::int32_t number;
    const char* expected;
  };
  const Case cases[] = {
      {"no fields", Request("", "", "", "", ""), 12, "2003/11/05 14:07:09 12/000000345\n\n"},
      {"all fields", Request("192.0.2.7", "client.example", "Agent/1.0", "me@example.org", "http://example.org/p"), 12,
       "2003/11/05 14:07:09 12/000000345\n"
       "IP = 192.0.2.7\nHOST = client.example\nAGENT = Agent/1.0\nFROM = me@example.org\n"
       "REFERE = http://example.org/p\n\n"},
      {"agent only", Request("", "", "Agent/1.0", "", ""), 12,
       "2003/11/05 14:07:09 12/000000345\nAGENT = Agent/1.0\n\n"},
      {"address and referer", Request("::1", "", "", "", "r"), 12, "2003/11/05 14:07:09 12/000000345\nIP = ::1\nREFERE = r\n\n"},
      {"host and from", Request("", "h", "", "f", ""), 12, "2003/11/05 14:07:09 12/000000345\nHOST = h\nFROM = f\n\n"},
      // The number is logged as requested, not as counted.
      {"negative", Request("", "", "", "", ""), -5, "2003/11/05 14:07:09 -5/000000345\n\n"},
      {"beyond the slots", Request("", "", "", "", ""), 300, "2003/11/05 14:07:09 300/000000345\n\n"},
      {"lowest", Request("", "", "", "", ""), INT32_MIN, "2003/11/05 14:07:09 -2147483648/000000345\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatAccessLogRecord(kVisit, c.request, c.number, "000000345"), c.expected) << c.name;
  }
}

class AccessLogTest : public ::testing::Test {
 protected:
  void Log(const TDateTime& when, const TWebRequest& request, std::int32_t number, const std::string& text,
           std::uint32_t wait_ms = kLongWaitMs) {
    TExclusiveLock lock(lock_name_.c_str(), wait_ms);
    WriteAccessLogAt(lock, when, request, number, text);
    EXPECT_FALSE(lock.IsHeld());
  }
  std::string LogFile(const char* name) const { return AsText(dir_.Read(name)); }

  TempDataDir dir_;
  TestLockName lock_name_{"accesslog"};
};

TEST_F(AccessLogTest, RecordsAreAppendedByteForByte) {
  Log(kVisit, Request("192.0.2.7", "client.example", "Agent/1.0", "me@example.org", "http://example.org/p"), 12,
      "000000345");
  Log(TDateTime{2003, 11, 5, 14, 7, 10}, Request("", "", "", "", ""), 0, "000000001");
  EXPECT_EQ(LogFile("a_200311.log"),
            "2003/11/05 14:07:09 12/000000345\n"
            "IP = 192.0.2.7\nHOST = client.example\nAGENT = Agent/1.0\nFROM = me@example.org\n"
            "REFERE = http://example.org/p\n\n"
            "2003/11/05 14:07:10 0/000000001\n\n");
  struct stat info {};
  ASSERT_EQ(::stat(dir_.File("a_200311.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AccessLogTest, HeaderBytesAreCopiedUnchanged) {
  const std::string agent = "\xff\xfe %s %n %% 100%\x01\t";
  const std::string referer = "http://example.jp/\xe6\x97\xa5\xe6\x9c\xac?q=%41%0A\x82\xa0";
  Log(kVisit, Request("", "", agent, "a%0Ab", referer), 1, "000000002");
  EXPECT_EQ(LogFile("a_200311.log"), "2003/11/05 14:07:09 1/000000002\nAGENT = " + agent + "\nFROM = a%0Ab\nREFERE = " +
                                         referer + "\n\n");
}

// The record's own time stamp picks the file: the last second of a month and
// the first of the next land in two files.
TEST_F(AccessLogTest, MonthOfTheTimeStampNamesTheFile) {
  struct Case {
    TDateTime last;
    const char* last_file;
    TDateTime first;
    const char* first_file;
    const char* first_record;
  };
  const Case cases[] = {
      {{2003, 11, 30, 23, 59, 59}, "a_200311.log", {2003, 12, 1, 0, 0, 0}, "a_200312.log",
       "2003/12/01 00:00:00 4/000000009\n\n"},
      {{2003, 12, 31, 23, 59, 59}, "a_200312.log", {2004, 1, 1, 0, 0, 0}, "a_200401.log",
       "2004/01/01 00:00:00 4/000000009\n\n"},
  };
  for (const Case& c : cases) {
    Log(c.last, Request("", "", "", "", ""), 4, "000000008");
    const std::string earlier = LogFile(c.last_file);
    EXPECT_FALSE(std::filesystem::exists(dir_.File(c.first_file))) << c.first_file;

    Log(c.first, Request("", "", "", "", ""), 4, "000000009");
    EXPECT_EQ(LogFile(c.last_file), earlier) << c.last_file;
    EXPECT_EQ(LogFile(c.first_file), c.first_record) << c.first_file;
  }
}

TEST_F(AccessLogTest, WriteAccessLogStampsTheCurrentMonthsFile) {
  // Bracketed by the clock, in case the month turns meanwhile.
  const TDateTime before = Now();
  WriteAccessLog(Request("", "", "", "", ""), 300, "000000001");
  const TDateTime after = Now();
  std::string text;
  for (const TDateTime& when : {before, after}) {
    const std::string name = "a_" + FormatDateTime("yyyymm", when) + ".log";
    if (std::filesystem::exists(dir_.File(name))) text = LogFile(name.c_str());
  }
  ASSERT_EQ(text.size(), 20u + 15u) << text;
  EXPECT_EQ(text.substr(20), "300/000000001\n\n");
  const std::string stamp = text.substr(0, 20);
  EXPECT_GE(stamp, FormatDateTime("yyyy/mm/dd hh:nn:ss ", before));
  EXPECT_LE(stamp, FormatDateTime("yyyy/mm/dd hh:nn:ss ", after));
}

TEST_F(AccessLogTest, MissingDirectoryDropsTheRecordAndReports) {
  ErrorCapture errors;
  SetDataDirectory(dir_.File("absent").string());
  Log(kVisit, Request("192.0.2.7", "", "", "", ""), 1, "000000001");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("absent")));
  EXPECT_EQ(errors.Count("cannot be opened or created"), 1u);
}

TEST_F(AccessLogTest, LockHeldElsewhereBeyondTheLimitDropsTheRecord) {
  ErrorCapture errors;
  ForkedChild holder([&](const ChildChannel& channel) {
    TExclusiveLock lock(lock_name_.c_str(), kLongWaitMs);
    if (!lock.Lock()) return 1;
    channel.TellParent();
    channel.WaitForParent();
    return 0;
  });
  ASSERT_TRUE(holder.WaitForChild());
  Log(kVisit, Request("192.0.2.7", "", "", "", ""), 1, "000000001", 100);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("a_200311.log")));
  EXPECT_EQ(errors.Count("not obtained"), 1u);
  holder.TellChild();
  EXPECT_EQ(holder.Wait(), 0);
}

// A record that does not fit under the file-size limit is taken back whole:
// no part of it is left for the next record to close into one that looks
// complete. With the limit raised, the next record goes in as usual.
TEST_F(AccessLogTest, RecordCutShortByTheFileSizeLimitIsTakenBack) {
  struct Case {
    const char* name;
    std::string before;
    rlim_t room;          // bytes the limit allows past `before`
    std::string closing;  // what the next record adds to end a torn one
  };
  const std::string whole = "2003/11/05 14:07:08 1/000000001\n\n";
  const Case cases[] = {
      {"cut inside the record", whole, 35, ""},
      {"cut at its first byte", whole, 0, ""},
      {"cut while closing a torn record", whole + "2003/11/05 14:07:08 1/000000002\nIP ", 1, "\n\n"},
  };
  const std::string next = "2003/11/05 14:07:10 1/000000004\n\n";
  for (const Case& c : cases) {
    dir_.Write("a_200311.log", std::vector<std::uint8_t>(c.before.begin(), c.before.end()));
    ForkedChild child([&](const ChildChannel&) {
      ErrorCapture errors;
      ::signal(SIGXFSZ, SIG_IGN);
      const auto open_fds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
      };
      // The lock file is made before the limit, as on a disk that filled later.
      if (!TExclusiveLock(lock_name_.c_str(), kLongWaitMs).IsOpen()) return 7;
      const auto fds_before = open_fds();
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      const rlim_t unlimited = limit.rlim_cur;
      limit.rlim_cur = static_cast<rlim_t>(c.before.size()) + c.room;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      Log(kVisit, Request("192.0.2.7", "host", "agent", "", ""), 1, "000000003");
      if (open_fds() != fds_before) return 3;
      if (errors.Count("short write") != 1) return 4;
      if (testing::ReadWholeFile(dir_.File("a_200311.log")) != c.before) return 5;
      limit.rlim_cur = unlimited;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 6;
      Log(TDateTime{2003, 11, 5, 14, 7, 10}, Request("", "", "", "", ""), 1, "000000004");
      return 0;
    });
    EXPECT_EQ(child.Wait(), 0) << c.name;
    EXPECT_EQ(LogFile("a_200311.log"), c.before + c.closing + next) << c.name;
  }
}

// On a full file system the record that does not fit is taken back; the
// counter file's page is already there, so the visits still count.
TEST_F(AccessLogTest, FullFileSystemLeavesNoPartOfARecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const std::filesystem::path small = dir_.File("small");
  std::filesystem::create_directory(small);
  const std::string before = "2003/11/05 14:07:08 1/000000001\n\n";
  // Longer than what is left of the log's last page.
  const std::string agent(6000, 'a');
  constexpr int kNoMount = 77;
  ForkedChild child([&](const ChildChannel&) {
    if (!MountSmallFileSystem(small, "32k").empty()) return kNoMount;
    SetDataDirectory(small.string());
    const auto put = [&](const char* name, const std::string& bytes) {
      std::ofstream(small / name, std::ios::binary) << bytes;
    };
    put("a_200311.log", before);
    put("cntfile", std::string(kCounterFileSize, '\0'));
    // The lock file is made before the disk fills, as on a disk that filled later.
    if (!TExclusiveLock(lock_name_.c_str(), kLongWaitMs).IsOpen()) return 4;
    FillFileSystem(small / "filler");
    ErrorCapture errors;
    for (int visit = 1; visit <= 3; ++visit) {
      TExclusiveLock lock(lock_name_.c_str(), kLongWaitMs);
      const std::string text = UpdateCounter(lock, true, 2);
      if (text != testing::NineDigits(visit)) return 10 + visit;
      Log(kVisit, Request("192.0.2.7", "host", agent, "", ""), 2, text);
    }
    if (testing::ReadWholeFile(small / "a_200311.log") != before) return 2;
    return errors.Count("short write") == 3 ? 0 : 3;
  });
  const int code = child.Wait();
  if (code == kNoMount) GTEST_SKIP() << "cannot mount a small tmpfs here";
  EXPECT_EQ(code, 0);
}

// Anything but a regular file in the log's place is refused and left as it
// is: a link is not followed (its target stays as it was, or missing), a
// FIFO does not stall the writer.
TEST_F(AccessLogTest, OnlyARegularFileIsWritten) {
  const std::vector<std::uint8_t> other(100, 'o');
  for (const testing::NotARegularFile& c : testing::kNotRegularFiles) {
    const std::string path = dir_.File("a_200311.log").string();
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(dir_.File("missing"));
    dir_.Write("other", other);
    ASSERT_TRUE(testing::PlaceNotARegularFile(c, path)) << c.name;

    ErrorCapture errors;
    Log(kVisit, Request("192.0.2.7", "", "", "", ""), 1, "000000001");
    EXPECT_EQ(errors.Count(c.report), 1u) << c.name;
    EXPECT_EQ(dir_.Read("other"), other) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("missing"))) << c.name;
    if (c.link_to != nullptr && !c.hard) {
      EXPECT_TRUE(std::filesystem::is_symlink(path)) << c.name;
    }
  }
}

// An error log that never drains stalls only the process reporting to it:
// the report comes after the lock is given back, so others go on logging.
TEST_F(AccessLogTest, ErrorLogThatNeverDrainsHoldsUpNobodyElse) {
  // November's log cannot be written; December's can.
  std::filesystem::create_directory(dir_.File("a_200311.log"));
  FullPipe full;
  ForkedChild reporter([&](const ChildChannel&) {
    ::dup2(full.WriteEnd(), STDERR_FILENO);
    SetErrorSink(nullptr);
    Log(kVisit, Request("192.0.2.7", "", "", "", ""), 1, "000000001");
    return 0;
  });
  ASSERT_TRUE(StuckWritingStandardError(reporter.Pid())) << "the child never reported the refused log";

  ErrorCapture errors;
  Log(TDateTime{2003, 12, 1, 0, 0, 0}, Request("", "", "", "", ""), 2, "000000002", 5000);
  EXPECT_EQ(LogFile("a_200312.log"), "2003/12/01 00:00:00 2/000000002\n\n");
  EXPECT_EQ(errors.Count("not obtained"), 0u);
}

// A root process gives the log it creates to the data directory's owner, so
// the web server's user can go on appending to it.
TEST_F(AccessLogTest, LogCreatedByRootBelongsToTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  ASSERT_EQ(::chown(dir_.Path().c_str(), kNobody, kNogroup), 0);
  Log(kVisit, Request("", "", "", "", ""), 1, "000000001");
  struct stat info {};
  ASSERT_EQ(::stat(dir_.File("a_200311.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_gid, kNogroup);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ForkedChild web_user([&](const ChildChannel&) {
    if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) return 2;
    ErrorCapture errors;
    TestLockName name("nobody");  // the unprivileged user's own lock object
    TExclusiveLock lock(name.c_str(), kLongWaitMs);
    WriteAccessLogAt(lock, TDateTime{2003, 11, 5, 14, 7, 10}, Request("", "", "", "", ""), 1, "000000002");
    return errors.Taken().empty() ? 0 : 1;
  });
  EXPECT_EQ(web_user.Wait(), 0);
  EXPECT_EQ(LogFile("a_200311.log"), "2003/11/05 14:07:09 1/000000001\n\n2003/11/05 14:07:10 1/000000002\n\n");
}

// A record cut short by a writer that died (or a full disk) is closed before
// the next one, so the records stay apart; what was written stays as it was.
TEST_F(AccessLogTest, RecordCutShortIsClosedBeforeTheNext) {
  struct Case {
    const char* name;
    std::string before;
    std::string closing;
  };
  const std::string whole = "2003/11/05 14:07:08 1/000000001\n\n";
  const Case cases[] = {
      {"whole", whole, ""},
      {"cut inside a line", whole + "2003/11/05 14:07:08 1/000000002\nIP ", "\n\n"},
      {"cut after a line", whole + "2003/11/05 14:07:08 1/000000002\nIP = 192.0.2.7\n", "\n"},
      {"one byte", "2", "\n\n"},
  };
  const std::string next = "2003/11/05 14:07:09 1/000000003\n\n";
  for (const Case& c : cases) {
    dir_.Write("a_200311.log", std::vector<std::uint8_t>(c.before.begin(), c.before.end()));
    ErrorCapture errors;
    Log(kVisit, Request("", "", "", "", ""), 1, "000000003");
    EXPECT_EQ(LogFile("a_200311.log"), c.before + c.closing + next) << c.name;
    EXPECT_EQ(errors.Count("ended part-way"), c.closing.empty() ? 0 : 1) << c.name;
  }
}

// Writers in several processes and threads at once: every record whole,
// never interleaved with another, none lost.
TEST_F(AccessLogTest, ConcurrentWritersGiveWholeRecords) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kRecords = 150;
  const std::vector<int> codes = RunChildrenAtOnce(kProcesses, [&](int process) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRecords; ++r) {
          const std::string tag = std::to_string(process) + "." + std::to_string(t) + "." + std::to_string(r);
          Log(kVisit, Request(tag, tag, tag, tag, tag), process, testing::NineDigits(r));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return 0;
  });
  ASSERT_EQ(codes, std::vector<int>(kProcesses, 0));

  std::istringstream file(LogFile("a_200311.log"));
  std::map<std::string, int> next_record;  // per writer "process.thread"
  int records = 0;
  std::string time_line;
  while (std::getline(file, time_line)) {
    std::string lines[6];
    for (std::string& line : lines) ASSERT_TRUE(std::getline(file, line)) << "record " << records << " cut short";
    const std::string tag = lines[0].substr(5);
    const std::string writer = tag.substr(0, tag.rfind('.'));
    const int r = std::stoi(tag.substr(tag.rfind('.') + 1));
    EXPECT_EQ(time_line, "2003/11/05 14:07:09 " + tag.substr(0, tag.find('.')) + "/" + testing::NineDigits(r));
    EXPECT_EQ(lines[0], "IP = " + tag);
    EXPECT_EQ(lines[1], "HOST = " + tag);
    EXPECT_EQ(lines[2], "AGENT = " + tag);
    EXPECT_EQ(lines[3], "FROM = " + tag);
    EXPECT_EQ(lines[4], "REFERE = " + tag);
    EXPECT_EQ(lines[5], "");
    // One thread's records keep its order.
    EXPECT_EQ(r, next_record[writer]++) << tag;
    ++records;
  }
  EXPECT_EQ(records, kProcesses * kThreads * kRecords);
}

}  // namespace
}  // namespace tolvexap
