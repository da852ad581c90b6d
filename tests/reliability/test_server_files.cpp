// The data files under a running server, as a local tester would attack
// them: read errors injected into the counter file with strace, a beacon
// that is a FIFO or a directory, a file-size limit, a full file system.
// Counters are never erased, nothing hangs, no torn record is left, and the
// server's standard error says what went wrong.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "classlib/datetime.h"
#include "counter/counterfile.h"
#include "support/access_log.h"
#include "support/counter_form.h"
#include "support/server_fixture.h"
#include "unit/file_faults.h"

namespace tolvexap::reliability {
namespace {

using namespace testing;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// strace attached to a running process and all its threads, detached again
// (the process running on) when this ends.
class Tracer {
 public:
  Tracer(pid_t traced, const std::vector<std::string>& options) : traced_(traced), strace_(Argv(traced, options)) {}
  ~Tracer() { Detach(); }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // What strace said itself (not the trace, which "-o" sends elsewhere).
  std::string Output() const { return strace_.Stdout() + strace_.Stderr(); }

  // Waits (bounded) until every thread of the traced process is traced.
  bool Attached(std::chrono::milliseconds wait = 20s) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      bool all = true;
      std::error_code error;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(traced_) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        bool traced = false;
        while (std::getline(status, line)) {
          if (line.rfind("TracerPid:", 0) == 0) traced = std::atoi(line.c_str() + 10) == strace_.Pid();
        }
        all = all && traced;
      }
      if (all && !error) return true;
      if (strace_.WaitExit(0ms)) return false;  // strace gave up
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // strace detaches on SIGTERM; killed it would detach too, by the kernel.
  void Detach() { strace_.Stop(SIGTERM, 10s); }

 private:
  static std::vector<std::string> Argv(pid_t traced, const std::vector<std::string>& options) {
    std::vector<std::string> argv{"strace", "-f", "-qq", "-p", std::to_string(traced)};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  pid_t traced_;
  ChildProcess strace_;
};

bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// Every slot in standard form, slot i holding 1000 + i.
std::string NumberedCounterFile() {
  std::string file(kCounterFileSize, '\0');
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    const std::string text = NineDigits(static_cast<long>(1000 + slot));
    file.replace(slot * kSlotSize, text.size(), text);
  }
  return file;
}

class ServerFilesReliability : public ServerTest {
 protected:
  // An all-zero counter file, so every counting request counts, and the beacon.
  void SetUp() override {
    ZeroCounterFile();
    InstallBeacon();
  }

  HttpResponse Get(const std::string& target, const HttpHeaders& headers = {}) {
    HttpConnection conn = Connect();
    HttpResponse r;
    const ReadOutcome outcome = conn.TryRequest(r, "GET", target, headers);
    EXPECT_EQ(outcome, ReadOutcome::kResponse) << target << ": " << HttpConnection::OutcomeName(outcome);
    return r;
  }

  void PutFile(const char* name, const std::string& bytes) const {
    data_.Write(name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  static std::string ThisMonthsLog() { return "a_" + FormatDateTime("yyyymm", Now()) + ".log"; }

  static std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }
};

// With every read of the counter file failing (EIO, injected into the
// running server), no update writes anything: each answers 000000000, gives
// the lock back and says so. Detached, the server counts on from the values
// the file held.
TEST_F(ServerFilesReliability, ReadErrorsOnTheCounterFileEraseNothing) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  const std::string before = NumberedCounterFile();
  PutFile("cntfile", before);
  StartServer();
  {
    Tracer tracer(server_->Pid(),
                  {"-o", "/dev/null", "-P", data_.File("cntfile").string(), "-e", "trace=pread64", "-e",
                   "inject=pread64:error=EIO"});
    ASSERT_TRUE(tracer.Attached()) << tracer.Output();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/text?5").body, "000000000");
    EXPECT_EQ(Get("/png?7").status, 200);
    EXPECT_EQ(Get("/dmy?9").body, kBeaconBytes);
    EXPECT_EQ(CounterFile(), before) << "a failed read was written back";
  }
  EXPECT_EQ(Occurrences(server_->Stderr(), "read failed; nothing written: Input/output error"), 5u)
      << server_->Stderr();

  EXPECT_EQ(Get("/text?5").body, "000001006");
  std::string expected = before;
  expected.replace(5 * kSlotSize, kCounterTextLength, "000001006");
  EXPECT_EQ(CounterFile(), expected);
}

// Each log record reaches the file in one write.
TEST_F(ServerFilesReliability, EachLogRecordIsOneWrite) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  StartServer();
  const std::string log = ThisMonthsLog();
  PutFile(log.c_str(), "");  // so that strace can name it from the start
  constexpr int kVisits = 10;
  const fs::path trace = data_.File("strace.out");
  {
    Tracer tracer(server_->Pid(),
                  {"-o", trace.string(), "-P", data_.File(log).string(), "-e",
                   "trace=write,writev,pwrite64,pwritev,pwritev2,ftruncate", "-e", "signal=none"});
    ASSERT_TRUE(tracer.Attached()) << tracer.Output();
    for (int i = 0; i < kVisits; ++i) {
      EXPECT_EQ(Get(i % 2 == 0 ? "/png?3" : "/dmy?3", {{"User-Agent", "agent"}, {"Referer", "r"}}).status, 200);
    }
  }
  if (ThisMonthsLog() != log) GTEST_SKIP() << "the month turned meanwhile";
  // Calls split around a thread switch show as "<unfinished ...>" and
  // "<... resumed>": count the starts only.
  std::ifstream in(trace);
  int calls = 0;
  for (std::string line; std::getline(in, line);) calls += line.find("resumed>") == std::string::npos ? 1 : 0;
  EXPECT_EQ(calls, kVisits) << ReadWholeFile(trace);
  const AccessLogs logs = ReadAccessLogs(data_.Path());
  EXPECT_EQ(logs.records.size(), static_cast<std::size_t>(kVisits));
  EXPECT_EQ(logs.stray_bytes, 0u);
}

// A beacon that is a FIFO, a directory or a link to either is refused
// before anything is counted or logged, and no handler thread waits on it:
// more requests than threads are answered, and /info after them.
TEST_F(ServerFilesReliability, BeaconThatIsNotARegularFileIsRefusedAndNotCounted) {
  struct Case {
    const char* name;
    bool fifo;
    bool through_link;
  };
  const Case cases[] = {
      {"FIFO", true, false},
      {"directory", false, false},
      {"link to a FIFO", true, true},
      {"link to a directory", false, true},
  };
  StartServer();
  const fs::path beacon = data_.File("dummy.png");
  const fs::path target = data_.File("shared-beacon");
  for (const Case& c : cases) {
    fs::remove_all(beacon);
    fs::remove_all(target);
    const fs::path made = c.through_link ? target : beacon;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0) << c.name;
    } else {
      fs::create_directory(made);
    }
    if (c.through_link) fs::create_symlink(target.filename(), beacon);

    for (int i = 0; i < 8; ++i) {
      const HttpResponse r = Get("/dmy?9");
      EXPECT_GE(r.status, 500) << c.name;
    }
    EXPECT_EQ(Get("/info").status, 200) << c.name;
    EXPECT_EQ(SlotValueOf(CounterFile(), 9), 0) << c.name;
    EXPECT_TRUE(ReadAccessLogs(data_.Path()).records.empty()) << c.name;
  }

  // A link to a regular file is what operators make: it serves.
  fs::remove_all(beacon);
  fs::remove_all(target);
  PutFile("shared-beacon", kBeaconBytes);
  fs::create_symlink(target.filename(), beacon);
  const HttpResponse r = Get("/dmy?9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kBeaconBytes);
  EXPECT_EQ(SlotValueOf(CounterFile(), 9), 1);
}

// Under a file-size limit the log's append fails: the server reports it and
// goes on (no SIGXFSZ death), counts as before, and the log holds no part
// of the record that did not fit.
TEST_F(ServerFilesReliability, FileSizeLimitIsAReportedErrorNotADeath) {
  constexpr rlim_t kLimit = 64 * 1024;
  const std::string log = ThisMonthsLog();
  // Whole records up to 10 bytes below the limit: no record fits.
  const std::string time_line = "2003/11/05 14:07:08 1/000000001\n";
  std::string filler;
  while (filler.size() + 200 < kLimit) filler += time_line + "AGENT = " + std::string(60, 'a') + "\n\n";
  filler += time_line + "AGENT = " + std::string(kLimit - 10 - filler.size() - time_line.size() - 10, 'a') + "\n\n";
  ASSERT_EQ(filler.size(), kLimit - 10);
  PutFile(log.c_str(), filler);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  try {
    StartServer();
  } catch (...) {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

  for (int i = 1; i <= 3; ++i) {
    const HttpResponse r = Get("/png?5");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Get("/text?5").body, NineDigits(2 * i));
  }
  EXPECT_TRUE(server_->WaitExit(0ms) == std::nullopt) << "the server died";
  EXPECT_EQ(Get("/info").status, 200);
  if (ThisMonthsLog() != log) GTEST_SKIP() << "the month turned meanwhile";
  const std::string after = ReadWholeFile(data_.File(log));
  EXPECT_TRUE(after == filler) << "a part of a record was left: " << after.substr(std::min(after.size(), filler.size()));
  const std::string errors = server_->Stderr();
  EXPECT_EQ(Occurrences(errors, log + ": short write (10 of "), 3u) << errors;
}

// On a full file system (a small tmpfs in a mount namespace of this test's
// own) the counter file's page is there, so counting goes on; each log
// record that does not fit is taken back whole, and said so.
TEST_F(ServerFilesReliability, FullFileSystemLeavesNoTornRecord) {
  const fs::path small = data_.Path() / "small";
  fs::create_directory(small);
  const std::string why = tolvexap::testing::MountSmallFileSystem(small, "64k");
  if (!why.empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  std::ofstream(small / "dummy.png", std::ios::binary) << kBeaconBytes;
  std::ofstream(small / "cntfile", std::ios::binary) << std::string(kCounterFileSize, '\0');
  StartServerWith({"--listen", "127.0.0.1:0", "--data-dir", small.string(), "--threads", "4"});

  // Longer than what the log's last page has left, once the disk is full.
  const HttpHeaders long_agent{{"User-Agent", std::string(6000, 'a')}};
  constexpr int kLogged = 3;
  for (int i = 0; i < kLogged; ++i) EXPECT_EQ(Get("/dmy?4", long_agent).status, 200);
  const std::string log = ThisMonthsLog();
  const std::string logged = ReadWholeFile(small / log);
  tolvexap::testing::FillFileSystem(small / "filler");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Get("/dmy?4", long_agent).status, 200);
    EXPECT_EQ(Get("/text?4").body, NineDigits(kLogged + 2 * (i + 1)));
  }
  if (ThisMonthsLog() != log) GTEST_SKIP() << "the month turned meanwhile";
  const std::string after = ReadWholeFile(small / log);
  EXPECT_TRUE(after == logged) << "a part of a record was left: " << after.substr(std::min(after.size(), logged.size()));
  const AccessLogs logs = ReadAccessLogs(small);
  EXPECT_EQ(logs.records.size(), static_cast<std::size_t>(kLogged));
  EXPECT_EQ(logs.stray_bytes, 0u);
  const std::string errors = server_->Stderr();
  EXPECT_EQ(Occurrences(errors, log + ": short write"), 5u) << errors;
  server_->Stop();
}

}  // namespace
}  // namespace tolvexap::reliability
