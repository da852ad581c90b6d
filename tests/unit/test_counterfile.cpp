// UpdateCounter on a real counter file in a temporary data directory.
#include "counter/counterfile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "support/counter_form.h"
#include "unit/counting_support.h"
#include "unit/file_faults.h"

namespace tolvexap {
namespace {

using testing::ChildChannel;
using testing::ErrorCapture;
using testing::ForkedChild;
using testing::FullPipe;
using testing::RunChildrenAtOnce;
using testing::StuckWritingStandardError;
using testing::TempDataDir;
using testing::TestLockName;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLongWaitMs = 20000;
constexpr const char* kCounterFile = "cntfile";

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A file whose every byte differs from its neighbours, so a write anywhere
// but where it belongs shows in a comparison.
Bytes PatternedFile(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('A' + i % 23);
  return bytes;
}

void Put(Bytes& file, std::size_t offset, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The text and NUL an update leaves in a slot.
Bytes Stored(const std::string& nine_digits) {
  Bytes bytes = Text(nine_digits);
  bytes.push_back(0);
  return bytes;
}

class CounterFileTest : public ::testing::Test {
 protected:
  std::string Hit(std::int32_t number, bool increment = true) {
    TExclusiveLock lock(lock_name_.c_str(), kLongWaitMs);
    const std::string text = UpdateCounter(lock, increment, number);
    EXPECT_FALSE(lock.IsHeld());
    return text;
  }
  Bytes File() const { return dir_.Read(kCounterFile); }
  bool FileExists() const { return std::filesystem::exists(dir_.File(kCounterFile)); }

  TempDataDir dir_;
  TestLockName lock_name_{"cntfile"};
};

TEST_F(CounterFileTest, FirstRequestCreatesTheFileWithoutCounting) {
  EXPECT_EQ(Hit(7), "000000000");

  Bytes expected(kCounterFileSize, 0);
  Put(expected, 7 * kSlotSize, Stored("000000000"));
  EXPECT_EQ(File(), expected);
  struct stat info {};
  ASSERT_EQ(::stat(dir_.File(kCounterFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(Hit(7), "000000001");
  // A slot of zero bytes reads as 0 and counts.
  EXPECT_EQ(Hit(8), "000000001");
  EXPECT_EQ(Hit(7), "000000002");
}

TEST_F(CounterFileTest, NumbersOutsideTheSlotsCountSlotZero) {
  dir_.Write(kCounterFile, Bytes(kCounterFileSize, 0));
  const struct {
    std::int32_t number;
    const char* text;
  } hits[] = {{256, "000000001"},       {1000, "000000002"},      {-1, "000000003"},
              {INT32_MIN, "000000004"}, {INT32_MAX, "000000005"}, {0, "000000006"}};
  for (const auto& hit : hits) {
    EXPECT_EQ(Hit(hit.number), hit.text) << hit.number;
    Bytes slot0 = File();
    slot0.resize(10);
    EXPECT_EQ(slot0, Stored(hit.text)) << hit.number;
  }
  // The last slot is a slot like any other and ends at the file's end.
  EXPECT_EQ(Hit(255), "000000001");
  const Bytes file = File();
  ASSERT_EQ(file.size(), kCounterFileSize);
  EXPECT_EQ(Bytes(file.begin() + 255 * kSlotSize, file.begin() + 255 * kSlotSize + 10), Stored("000000001"));
  EXPECT_EQ(Hit(0, false), "000000006");
}

// Whatever a slot holds, an update changes its first ten bytes into the
// standard form and nothing else in the file.
TEST_F(CounterFileTest, SlotTextIsReadLikeAtolAndRewrittenInStandardForm) {
  struct Case {
    const char* text;  // the start of slot 5; the rest of the slot keeps the pattern
    std::size_t length;
    bool increment;
    const char* expected;
  };
  const Case cases[] = {
      {"000000041\0", 10, true, "000000042"},
      {"000000041\0", 10, false, "000000041"},
      {"12abc", 5, true, "000000013"},
      {"  +5\0", 5, true, "000000006"},
      {"  +5\0", 5, false, "000000005"},
      {"\t\n\v\f\r 7\0", 8, true, "000000008"},
      {"0000000010\0", 11, true, "000000011"},  // base 10, leading zeros are zeros
      {"-3\0", 3, true, "000000001"},           // below 0 counts from 0
      {"-3\0", 3, false, "000000000"},
      {"999999999\0", 10, true, "999999999"},  // the ceiling holds
      {"1500000000\0", 11, true, "999999999"},
      {"2147483647\0", 11, true, "999999999"},  // must not overflow on the hit
      {"4294967297\0", 11, true, "999999999"},  // would wrap to 1 in 32 bits
      {"99999999999999999999", 16, true, "999999999"},
      {"0000000000000042", 16, true, "000000043"},  // no NUL in the slot: stops at its end
      {"garbage\0", 8, true, "000000001"},
      {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16, true, "000000001"},
      {"0x1F\0", 5, true, "000000001"},
      {"+-5\0", 4, true, "000000001"},
      {"- 5\0", 4, true, "000000001"},
  };
  constexpr std::size_t kSlot = 5;
  for (const Case& c : cases) {
    const std::string name = std::string(c.text, c.length) + (c.increment ? " +1" : " +0");
    Bytes before = PatternedFile(kCounterFileSize);
    Put(before, kSlot * kSlotSize, Bytes(c.text, c.text + c.length));
    // The next slot starts with digits, which a reader running past the slot would take.
    Put(before, (kSlot + 1) * kSlotSize, Text("777"));
    dir_.Write(kCounterFile, before);

    EXPECT_EQ(Hit(kSlot, c.increment), c.expected) << name;
    Bytes expected = before;
    Put(expected, kSlot * kSlotSize, Stored(c.expected));
    EXPECT_EQ(File(), expected) << name;
  }
}

TEST_F(CounterFileTest, SlotBytesTenToFifteenSurviveManyUpdates) {
  Bytes before(kCounterFileSize, 0);
  Put(before, 3 * kSlotSize, Stored("000000000"));
  Put(before, 3 * kSlotSize + 10, Text("keep!!"));
  dir_.Write(kCounterFile, before);
  for (int i = 1; i <= 25; ++i) ASSERT_EQ(Hit(3), testing::NineDigits(i));
  const Bytes file = File();
  EXPECT_EQ(Bytes(file.begin() + 3 * kSlotSize, file.begin() + 4 * kSlotSize),
            Text(std::string("000000025\0keep!!", 16)));
}

TEST_F(CounterFileTest, ShortFileIsReadAsFarAsItGoesAndWrittenWhole) {
  // Slot 2 is cut by the end of the file after "00041".
  Bytes before = PatternedFile(37);
  Put(before, 0, Stored("000000100"));
  Put(before, 32, Text("00041"));
  dir_.Write(kCounterFile, before);

  EXPECT_EQ(Hit(2), "000000042");
  Bytes expected(kCounterFileSize, 0);
  Put(expected, 0, Bytes(before.begin(), before.begin() + 32));
  Put(expected, 32, Stored("000000042"));
  EXPECT_EQ(File(), expected);
  EXPECT_EQ(Hit(0), "000000101");
}

TEST_F(CounterFileTest, BytesBeyondTheFirst4096AreNeverTouched) {
  const Bytes before = PatternedFile(5000);
  dir_.Write(kCounterFile, before);
  EXPECT_EQ(Hit(1), "000000001");
  Bytes expected = before;
  Put(expected, kSlotSize, Stored("000000001"));
  EXPECT_EQ(File(), expected);
}

// The edit a hit is one of: it sees the file as read, zero past a short
// file's end, and what it leaves is written only when it asks.
TEST_F(CounterFileTest, EditSeesTheFileAsReadAndWritesOnlyWhatItAsks) {
  const Bytes short_file = PatternedFile(37);
  dir_.Write(kCounterFile, short_file);
  TExclusiveLock lock(lock_name_.c_str(), kLongWaitMs);
  int calls = 0;
  CounterEditResult result = EditCounterFile(lock, CounterFileMissing::kLeave,
                                             [&](CounterImage& image, const CounterFileFound& found) {
                                               ++calls;
                                               EXPECT_FALSE(found.created);
                                               EXPECT_EQ(found.size, 37);
                                               EXPECT_TRUE(lock.IsHeld());
                                               Bytes expected(kCounterFileSize, 0);
                                               Put(expected, 0, short_file);
                                               EXPECT_EQ(Bytes(image.begin(), image.end()), expected);
                                               image[100] = 'x';  // changed, but not asked to be written
                                               return CounterWrite::kNothing;
                                             });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.status, CounterEditStatus::kDone);
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_EQ(File(), short_file);

  // kImageTrim: the image written whole, what lies past it cut.
  const Bytes long_file = PatternedFile(5000);
  dir_.Write(kCounterFile, long_file);
  result = EditCounterFile(lock, CounterFileMissing::kLeave, [&](CounterImage& image, const CounterFileFound& found) {
    EXPECT_EQ(found.size, 5000);
    StoreSlotValue(image.data() + 2 * kSlotSize, 77);
    return CounterWrite::kImageTrim;
  });
  EXPECT_EQ(result.status, CounterEditStatus::kDone);
  Bytes expected(long_file.begin(), long_file.begin() + kCounterFileSize);
  Put(expected, 2 * kSlotSize, Stored("000000077"));
  EXPECT_EQ(File(), expected);
}

TEST_F(CounterFileTest, EditOfAMissingFileMakesItOnlyWhenAsked) {
  TExclusiveLock lock(lock_name_.c_str(), kLongWaitMs);
  bool called = false;
  const auto edit = [&](CounterImage& image, const CounterFileFound& found) {
    called = true;
    EXPECT_TRUE(found.created);
    EXPECT_EQ(Bytes(image.begin(), image.end()), Bytes(kCounterFileSize, 0));
    StoreSlotValue(image.data() + 4 * kSlotSize, 12);
    return CounterWrite::kImage;
  };
  CounterEditResult result = EditCounterFile(lock, CounterFileMissing::kLeave, edit);
  EXPECT_EQ(result.status, CounterEditStatus::kMissing);
  EXPECT_FALSE(called);
  EXPECT_FALSE(FileExists());

  result = EditCounterFile(lock, CounterFileMissing::kCreate, edit);
  EXPECT_EQ(result.status, CounterEditStatus::kDone);
  EXPECT_TRUE(result.created);
  EXPECT_TRUE(called);
  Bytes expected(kCounterFileSize, 0);
  Put(expected, 4 * kSlotSize, Stored("000000012"));
  EXPECT_EQ(File(), expected);
  // A hit on it now counts from there.
  EXPECT_EQ(Hit(4), "000000013");
}

TEST_F(CounterFileTest, DirectoryThatCannotHoldTheFileGivesZeroAndReports) {
  ErrorCapture errors;
  // Missing, or a regular file where the directory should be.
  const std::filesystem::path missing = dir_.File("absent");
  const std::filesystem::path not_a_directory = dir_.File("plain");
  dir_.Write("plain", Text("x"));
  for (const std::filesystem::path& directory : {missing, not_a_directory}) {
    SetDataDirectory(directory.string());
    EXPECT_EQ(Hit(4), "000000000") << directory;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(dir_.Read("plain"), Text("x"));
  EXPECT_EQ(errors.Count("cannot be opened or created"), 2u);
}

// Run by a user that may not write the directory (root drops to nobody for
// it, since root writes anywhere).
TEST_F(CounterFileTest, ReadOnlyDirectoryGivesZeroAndIsLeftAlone) {
  struct Case {
    const char* name;
    bool file_exists;
  };
  for (const Case c : {Case{"file missing", false}, Case{"file present", true}}) {
    const Bytes before = PatternedFile(kCounterFileSize);
    if (c.file_exists) {
      dir_.Write(kCounterFile, before);
      ::chmod(dir_.File(kCounterFile).c_str(), 0444);
    } else {
      std::filesystem::remove(dir_.File(kCounterFile));
    }
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0555), 0);
    ForkedChild child([&](const ChildChannel&) {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
      ErrorCapture errors;
      TestLockName name("readonly");  // the unprivileged user's own lock object
      TExclusiveLock lock(name.c_str(), kLongWaitMs);
      if (UpdateCounter(lock, true, 4) != "000000000") return 1;
      // The lock, which lives in the directory too, is the first to fail.
      return errors.Taken().size() == 1 && errors.Count("lock ") == 1 && errors.Count("cannot be") == 1 ? 0 : 3;
    });
    EXPECT_EQ(child.Wait(), 0) << c.name;
    ::chmod(dir_.Path().c_str(), 0700);
    EXPECT_EQ(FileExists(), c.file_exists) << c.name;
    if (c.file_exists) {
      EXPECT_EQ(File(), before) << c.name;
    }
  }
}

TEST_F(CounterFileTest, LockHeldElsewhereBeyondTheLimitLeavesTheFileAlone) {
  ErrorCapture errors;
  const Bytes before = PatternedFile(kCounterFileSize);
  dir_.Write(kCounterFile, before);
  ForkedChild holder([&](const ChildChannel& channel) {
    TExclusiveLock lock(lock_name_.c_str(), kLongWaitMs);
    if (!lock.Lock()) return 1;
    channel.TellParent();
    channel.WaitForParent();
    return 0;
  });
  ASSERT_TRUE(holder.WaitForChild());

  TExclusiveLock lock(lock_name_.c_str(), 100);
  EXPECT_EQ(UpdateCounter(lock, true, 0), "000000000");
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_EQ(File(), before);
  EXPECT_EQ(errors.Count("not obtained"), 1u);

  holder.TellChild();
  EXPECT_EQ(holder.Wait(), 0);
}

// A file that cannot grow to its size (as on a full disk) loses the count
// and says so in the error log.
TEST_F(CounterFileTest, ShortWriteIsReported) {
  ForkedChild child([&](const ChildChannel&) {
    ErrorCapture errors;
    ::signal(SIGXFSZ, SIG_IGN);
    // The lock file is made before the limit, as on a disk that filled later.
    if (!TExclusiveLock(lock_name_.c_str(), kLongWaitMs).IsOpen()) return 4;
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    if (Hit(6) != "000000000") return 3;
    return errors.Count("short write (100 of 4096 bytes)") == 1 ? 0 : 1;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(File().size(), 100u);
}

// Anything but a regular file in the counter file's place is refused and
// left as it is: a link is not followed (its target stays as it was, or
// missing), a FIFO does not stall the update.
TEST_F(CounterFileTest, OnlyARegularFileIsUsed) {
  const Bytes other = PatternedFile(100);
  for (const testing::NotARegularFile& c : testing::kNotRegularFiles) {
    std::filesystem::remove_all(dir_.File(kCounterFile));
    std::filesystem::remove_all(dir_.File("missing"));
    dir_.Write("other", other);
    const std::string path = dir_.File(kCounterFile).string();
    ASSERT_TRUE(testing::PlaceNotARegularFile(c, path)) << c.name;

    ErrorCapture errors;
    // Twice: a first request that made a file would let the second count.
    EXPECT_EQ(Hit(3), "000000000") << c.name;
    EXPECT_EQ(Hit(3), "000000000") << c.name;
    EXPECT_EQ(errors.Count(c.report), 2u) << c.name;
    EXPECT_EQ(dir_.Read("other"), other) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("missing"))) << c.name;
    if (c.link_to != nullptr && !c.hard) {
      EXPECT_TRUE(std::filesystem::is_symlink(path)) << c.name;
    }
  }
}

// An error log that never drains stalls only the process reporting to it:
// the report comes after the lock is given back, so others go on counting.
TEST_F(CounterFileTest, ErrorLogThatNeverDrainsHoldsUpNobodyElse) {
  dir_.Write(kCounterFile, Bytes(kCounterFileSize, 0));
  FullPipe full;
  ForkedChild reporter([&](const ChildChannel&) {
    ::dup2(full.WriteEnd(), STDERR_FILENO);
    SetErrorSink(nullptr);
    // Its write is cut one byte short, which it then reports, for ever.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kCounterFileSize - 1;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    Hit(0);
    return 0;
  });
  ASSERT_TRUE(StuckWritingStandardError(reporter.Pid())) << "the child never reported its short write";

  ErrorCapture errors;
  TExclusiveLock lock(lock_name_.c_str(), 5000);
  EXPECT_EQ(UpdateCounter(lock, true, 9), "000000001");
  EXPECT_EQ(UpdateCounter(lock, true, 9), "000000002");
  EXPECT_EQ(errors.Count("not obtained"), 0u);
}

// A root process gives the file it creates to the data directory's owner,
// so the web server's user can go on counting in it.
TEST_F(CounterFileTest, FileCreatedByRootBelongsToTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  ASSERT_EQ(::chown(dir_.Path().c_str(), kNobody, kNogroup), 0);
  EXPECT_EQ(Hit(4), "000000000");
  struct stat info {};
  ASSERT_EQ(::stat(dir_.File(kCounterFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_gid, kNogroup);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ForkedChild web_user([&](const ChildChannel&) {
    if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) return 2;
    TestLockName name("nobody");  // the unprivileged user's own lock object
    TExclusiveLock lock(name.c_str(), kLongWaitMs);
    return UpdateCounter(lock, true, 4) == "000000001" ? 0 : 1;
  });
  EXPECT_EQ(web_user.Wait(), 0);
}

// Hits from several processes, each with several threads, all count.
TEST_F(CounterFileTest, ConcurrentHitsFromProcessesAndThreadsAddUp) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 4;
  constexpr int kHits = 100;
  dir_.Write(kCounterFile, Bytes(kCounterFileSize, 0));
  const std::vector<int> codes = RunChildrenAtOnce(kProcesses, [&](int) {
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Each thread sees its own hits in rising order.
        std::string last = "000000000";
        for (int i = 0; i < kHits; ++i) {
          const std::string text = Hit(9);
          if (text <= last) ++faults;
          last = text;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return faults.load() == 0 ? 0 : 1;
  });
  EXPECT_EQ(codes, std::vector<int>(kProcesses, 0));
  EXPECT_EQ(Hit(9, false), "000001600");
}

// The environment replaces the compiled default, SetDataDirectory replaces
// both; every fixed file name follows.
TEST(DataDirectory, EnvironmentAndSettingPickTheDirectory) {
  TempDataDir dir;
  ::setenv("TOLVEXAP_DATA_DIR", "/srv/from-env", 1);
  LoadDataDirectoryFromEnvironment();
  EXPECT_EQ(DataDirectory(), "/srv/from-env");
  EXPECT_EQ(CounterFilePath(), "/srv/from-env/cntfile");
  EXPECT_EQ(CounterFilePathRef(), "/srv/from-env/cntfile");
  EXPECT_EQ(AccessLogPath("200311"), "/srv/from-env/a_200311.log");
  EXPECT_EQ(BeaconPath(), "/srv/from-env/dummy.png");

  // An empty variable counts as unset.
  ::setenv("TOLVEXAP_DATA_DIR", "", 1);
  LoadDataDirectoryFromEnvironment();
  const std::string compiled_default = DataDirectory();
  EXPECT_FALSE(compiled_default.empty());
  EXPECT_NE(compiled_default, "/srv/from-env");
  ::unsetenv("TOLVEXAP_DATA_DIR");
  LoadDataDirectoryFromEnvironment();
  EXPECT_EQ(DataDirectory(), compiled_default);

  SetDataDirectory("/srv/set/");
  EXPECT_EQ(CounterFilePathRef(), "/srv/set/cntfile");
  SetDataDirectory(dir.Path().string());
}

// Without a sink of the host's, a report is one line on standard error,
// written at once so that concurrent reports never mix, stamped with the
// local time and its offset, and its level.
TEST(ErrorLog, DefaultSinkWritesOneStampedLineToStandardError) {
  struct Case {
    const char* tz;  // POSIX TZ: the sign is west of Greenwich
    const char* offset;
    int offset_seconds;
  };
  const Case cases[] = {{"UTC0", "+00:00", 0}, {"XST-5:30", "+05:30", 19800}, {"XST+3", "-03:00", -10800}};
  const std::regex stamped(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}([+-]\d\d:\d\d) (\S+) (.*)$)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ForkedChild child([&](const ChildChannel&) {
      ::dup2(pipe_ends[1], STDERR_FILENO);
      ::setenv("TZ", c.tz, 1);
      ::tzset();
      ReportError("counter file x: cut\nshort");
      ReportWarning(std::string("second line\r\n"));
      return 0;
    });
    ::close(pipe_ends[1]);
    ASSERT_EQ(child.Wait(), 0);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    const std::time_t now = std::time(nullptr);

    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end_of_line = text.find('\n', at);
      lines.push_back(text.substr(at, end_of_line - at));
      at = end_of_line + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << text;
    const std::pair<const char*, const char*> expected[] = {{"error", "tolvexap: counter file x: cut short"},
                                                             {"warning", "tolvexap: second line  "}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, stamped)) << lines[i];
      EXPECT_EQ(m[7].str(), c.offset);
      EXPECT_EQ(m[8].str(), expected[i].first);
      EXPECT_EQ(m[9].str(), expected[i].second);
      // The local time less its offset is now.
      std::tm local{};
      local.tm_year = std::stoi(m[1]) - 1900;
      local.tm_mon = std::stoi(m[2]) - 1;
      local.tm_mday = std::stoi(m[3]);
      local.tm_hour = std::stoi(m[4]);
      local.tm_min = std::stoi(m[5]);
      local.tm_sec = std::stoi(m[6]);
      const std::time_t stamped_at = ::timegm(&local) - c.offset_seconds;
      EXPECT_LE(std::abs(static_cast<long>(now - stamped_at)), 30L) << lines[i];
    }
  }
}

// A host's sink gets the bare line, warnings too.
TEST(ErrorLog, HostSinkGetsBareLinesOfEitherLevel) {
  ErrorCapture capture;
  ReportError("an error");
  ReportWarning("a warning");
  EXPECT_EQ(capture.Taken(), (std::vector<std::string>{"an error", "a warning"}));
}

}  // namespace
}  // namespace tolvexap
