// tolvexapctl spool, as the real program, over a spool this process writes
// into a temporary data directory: status of no spool and of a spool with a
// torn tail; replay into a redis-server of the test's own, exactly once per
// hit, and with the store down or another replayer holding the lock; drop,
// refused without --yes and counted in the figures with it; a damaged
// header; the dead letters; and memory that stays flat over a spool of the
// largest size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sys/types.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "store/redisstore.h"
#include "store/spool.h"
#include "store/spoolreplay.h"
#include "store/storeaddress.h"
#include "ctl/run_ctl.h"
#include "support/redis_server.h"
#include "support/tempdir.h"

namespace tolvexap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CtlRun;
using testing::ReadWholeFile;
using testing::RedisServer;
using testing::RedisServerOptions;
using testing::RunCtl;
using testing::TempDataDir;

// Handed to the server, written to the password file and searched for in the tool's output, where
// finding it fails the test.
constexpr const char* kPassword = "pw-Zq8-never-shown";
// The digit is repeated by hand in the head that Hit builds ("5/"), so a change here needs one
// there too.
constexpr std::int32_t kSlot = 5;

// With the defaults the entry has an empty producer and sequence 0; a test that needs a hit the
// store can recognise as already counted passes both. The log text is fixed whatever `when` is:
// its time is that of 1766003600. The head stops after the slash and the tail starts with the
// newline, which leaves the place for the counter's value between them. The month decides the
// stream, here {sp}:log:202512.
TSpoolEntry Hit(std::int64_t when, bool logged = false, std::string producer = "", std::uint64_t sequence = 0) {
  TSpoolEntry entry;
  entry.producer = std::move(producer);
  entry.sequence = sequence;
  entry.number = kSlot;
  entry.when = when;
  if (logged) {
    entry.month = "202512";
    entry.head = "2025/12/17 20:33:20 5/";
    entry.tail = "\nAGENT = test\n\n";
  }
  return entry;
}

// Gives each test a fresh data directory and a fresh password-protected redis-server. This process
// writes spool entries straight through the library, the tool then runs on the same directory as a
// separate process, and the test compares its output, the spool file, the Redis keys and the
// metrics. Append names no path and writes into the data directory in force, while SpoolFile and
// Ctl are tied to data_, so a test that switches directories must switch back before using them
// together.
class CtlSpoolTest : public ::testing::Test {
 protected:
  // The body runs once all the members are initialised, so the path is ready although it is
  // declared last. The temporary stream closes at the end of the statement, which puts the
  // password on disk before any run of the tool.
  CtlSpoolTest() { std::ofstream(password_file_) << kPassword << "\n"; }

  void Append(const TSpoolEntry& entry) const {
    TExclusiveLock lock;
    // An ASSERT returns from the function it stands in, so this helper has to stay void.
    ASSERT_EQ(AppendToSpool(lock, entry, kDefaultSpoolLimit), TSpoolAppend::kAppended);
  }
  // Half an entry after the last whole one: what a crash mid-write leaves.
  void AppendTornPiece() const {
    const std::string entry = EncodeSpoolEntry(Hit(1));
    // Append mode would create a missing file holding only this piece, so a whole entry has to be
    // appended first to give the spool its header. The piece is the first 24 bytes of the encoded
    // entry, the length the JSON status test expects.
    std::ofstream(SpoolFile(), std::ios::binary | std::ios::app) << entry.substr(0, entry.size() / 2);
  }
  fs::path SpoolFile() const { return data_.File(kSpoolFileName); }
  std::string SpoolBytes() const { return ReadWholeFile(SpoolFile()); }

  // The tool on the data directory, with the Redis store when given one.
  CtlRun Ctl(std::vector<std::string> args, const std::string& store = "") const {
    std::vector<std::string> global = {"--data-dir", data_.Path().string()};
    if (!store.empty()) global.insert(global.end(), {"--store", store, "--store-password-file", password_file_});
    // Global options go in front of the subcommand, giving for example --data-dir DIR spool
    // status.
    args.insert(args.begin(), global.begin(), global.end());
    return RunCtl(args);
  }
  std::string Url() const { return redis_.Address("sp"); }
  std::string Counter() const { return redis_.Command({"HGET", "{sp}:counters", std::to_string(kSlot)}).text; }
  // A connection from the test itself, used to make the counters or to count a hit before the tool
  // runs.
  std::unique_ptr<TRedisStore> Store() const {
    TStoreAddress address = ParseStoreAddress(Url());
    address.password = kPassword;
    return std::make_unique<TRedisStore>(address);
  }

  TempDataDir data_;
  RedisServer redis_{RedisServerOptions{kPassword, std::nullopt, {}}};
  // Built from redis_.Dir(), so it must stay declared after redis_: members are initialised in
  // order of declaration.
  const std::string password_file_ = (redis_.Dir() / "store.pass").string();
};

// The peak memory (VmHWM, KiB) of one run of the tool, read from /proc
// while it runs, and what it said.
struct MeasuredRun {
  CtlRun run;
  // Stays 0 when no sample could be read, which the caller has to rule out before comparing.
  long peak_kib = 0;
};

// VmHWM is the kernel's high-water mark of resident memory, so a late sample also covers earlier
// peaks. From "VmHWM:    5120 kB" the text after the six-character label is parsed; stol skips the
// blanks and stops at the unit, giving 5120. A process that is gone, or has no such line any more,
// gives 0.
long PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Samples the child's peak between short waits for its exit, since /proc no longer shows the
// figure once the process has ended. After 120 seconds the child is killed and only the peak seen
// so far is returned, without status or output.
MeasuredRun MeasuredCtl(const std::vector<std::string>& args) {
  testing::ChildProcess child(testing::detail::CtlCommand(args));
  MeasuredRun measured;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::optional<int> status;
  while (!(status = child.WaitExit(5ms))) {
    // The maximum keeps the last good figure when a sample taken as the child exits reads 0.
    measured.peak_kib = std::max(measured.peak_kib, PeakKib(child.Pid()));
    if (std::chrono::steady_clock::now() > deadline) {
      child.Kill();
      return measured;
    }
  }
  // A death by signal is given the shell's way, 128 plus the signal number: SIGKILL, 9, becomes
  // 137.
  measured.run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  measured.run.out = child.Stdout();
  measured.run.err = child.Stderr();
  return measured;
}

TEST_F(CtlSpoolTest, StatusOfNoSpool) {
  const CtlRun text = Ctl({"spool", "status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "no spool (" + SpoolFile().string() + ")\n");
  const CtlRun json = Ctl({"spool", "status", "--format", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"path\": \"" + SpoolFile().string() + "\",\n  \"exists\": false\n}\n");
  EXPECT_FALSE(fs::exists(SpoolFile())) << "status makes nothing";
}

TEST_F(CtlSpoolTest, StatusShowsEntriesTimesTheHostIdAndATornTail) {
  // Deliberately not in time order: the oldest entry is the second one, so taking the first and
  // last in the file would give wrong times. From 1766000000 to 1766090000 is 90000 seconds, or 25
  // hours, hence 19:33:20 on the 17th and 20:33:20 on the 18th.
  Append(Hit(1766003600, true));
  Append(Hit(1766000000));
  Append(Hit(1766090000, true));
  AppendTornPiece();
  // The host id and creation time differ from run to run, so the expected values are read from the
  // spool itself.
  const TSpoolContents spool = ReadSpool(SpoolFile().string()).value();
  ASSERT_EQ(spool.entries.size(), 3u);
  ASSERT_EQ(spool.torn, 1u);
  const std::string size = std::to_string(fs::file_size(SpoolFile()));

  const CtlRun text = Ctl({"spool", "status"});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const std::string& line :
       {"spool " + SpoolFile().string() + "\n", "size: " + size + " bytes\n", std::string("entries: 3 (2 logged)\n"),
        std::string("torn pieces skipped: 1\n"), "host id: " + spool.spool_id + "\n",
        std::string("oldest entry: 2025-12-17T19:33:20Z\n"), std::string("newest entry: 2025-12-18T20:33:20Z\n")}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << "missing " << line << " in\n" << text.out;
  }
  // The age depends on the clock, so only the end of its wording is checked.
  EXPECT_NE(text.out.find(" ago)\n"), std::string::npos) << text.out;

  const CtlRun json = Ctl({"spool", "status", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  for (const std::string& member :
       {"\"size\": " + size + ",", std::string("\"entries\": 3,"), std::string("\"logged\": 2,"),
        std::string("\"torn\": 1,"), "\"host_id\": \"" + spool.spool_id + "\",",
        "\"created\": " + std::to_string(spool.created) + ",", std::string("\"oldest_entry\": 1766000000,"),
        std::string("\"newest_entry\": 1766090000,")}) {
    EXPECT_NE(json.out.find(member), std::string::npos) << "missing " << member << " in\n" << json.out;
  }
  // The whole document, its age aside: one member a line, each problem one.
  std::string shown = json.out;
  const std::size_t age = shown.find("\"age_seconds\": ");
  ASSERT_NE(age, std::string::npos) << json.out;
  // The label with its quotes, colon and blank is 15 characters long; what lies between it and the
  // next comma is the number, replaced by a fixed word so that the rest can be compared exactly.
  shown.replace(age + 15, shown.find(',', age) - age - 15, "AGE");
  // The torn piece starts at 411, right after the header and the three whole entries, and its 24
  // bytes end the file at 435. Changing the encoding, or the text Hit puts in a logged entry,
  // moves these numbers.
  EXPECT_EQ(shown, "{\n  \"path\": \"" + SpoolFile().string() + "\",\n  \"exists\": true,\n  \"size\": " + size +
                       ",\n  \"entries\": 3,\n  \"logged\": 2,\n  \"torn\": 1,\n  \"host_id\": \"" + spool.spool_id +
                       "\",\n  \"created\": " + std::to_string(spool.created) +
                       ",\n  \"age_seconds\": AGE,\n  \"oldest_entry\": 1766000000,\n  \"newest_entry\": 1766090000,\n"
                       "  \"problems\": [\n    {\"offset\": 411, \"what\": \"an entry cut short or damaged at offset 411 "
                       "(24 bytes) skipped\"}\n  ]\n}\n");
  EXPECT_EQ(SpoolBytes().size(), std::stoull(size)) << "status changes nothing";
}

// One hit the store had counted before (its answer lost), four never sent,
// a torn tail: each counted once, the log record appended, the spool gone.
TEST_F(CtlSpoolTest, ReplayCountsEachHitOnceAndRemovesTheSpool) {
  {
    const auto store = Store();
    ASSERT_EQ(store->Count(true, 0), "000000000");  // the store made, every counter 0
    // Producer 77 with sequence 1 is the identity the spooled copy carries below, which is how the
    // replay can tell that this hit is already in the counter.
    ASSERT_TRUE(store->ReplayEntry(Hit(1766000000, false, "77", 1)));
  }
  ASSERT_EQ(Counter(), "000000001");
  // The tool's counts are visible here because the figures are shared through the data directory.
  // Comparing before and after leaves earlier counts out of it.
  const MetricsSnapshot before = ReadMetrics(Metrics());
  Append(Hit(1766000000, false, "77", 1));
  // These four share the empty producer and sequence 0 and still have to count as four hits, so
  // the defaults must not be taken for a repeated identity. Only the one with i == 2 is logged,
  // hence a stream of one record; the counter goes from 1 to 5.
  for (int i = 0; i < 4; ++i) Append(Hit(1766000001 + i, i == 2));
  AppendTornPiece();

  const CtlRun run = Ctl({"spool", "replay"}, Url());
  ASSERT_EQ(run.status, 0) << run.err;
  // rfind from position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind("spool replayed into " + Url(), 0), 0u) << run.out;
  EXPECT_TRUE(run.out.ends_with(": 4 counted now, 1 already counted before, 0 left, 1 torn piece skipped\n"))
      << run.out;
  EXPECT_EQ(run.out.find(kPassword), std::string::npos);
  EXPECT_EQ(run.err.find(kPassword), std::string::npos);
  EXPECT_EQ(Counter(), "000000005");
  EXPECT_EQ(redis_.Command({"XLEN", "{sp}:log:202512"}).integer, 1);
  EXPECT_FALSE(fs::exists(SpoolFile()));
  const MetricsSnapshot after = ReadMetrics(Metrics());
  EXPECT_EQ(after.replayed - before.replayed, 4u);
  EXPECT_EQ(after.spool_bytes, 0u);

  // With the spool gone a second replay is a success with nothing to do, not an error.
  const CtlRun again = Ctl({"spool", "replay"}, Url());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "no spool: nothing to replay\n");
}

// A file store is refused, a store that does not answer is a temporary
// failure: either way the spool stays byte for byte.
TEST_F(CtlSpoolTest, ReplayWithoutARedisStoreOrWithItDownKeepsTheSpool) {
  Append(Hit(1766000000));
  Append(Hit(1766000001, true));
  const std::string kept = SpoolBytes();

  // No store is given, so the tool falls back to the file store, which replay refuses as a usage
  // error, 2, before any entry is touched.
  const CtlRun file_store = Ctl({"spool", "replay"});
  EXPECT_EQ(file_store.status, 2) << file_store.err;
  EXPECT_NE(file_store.err.find("Redis store"), std::string::npos) << file_store.err;

  redis_.Stop();
  const CtlRun down = Ctl({"spool", "replay"}, Url());
  // 75 is EX_TEMPFAIL from sysexits: the same command may succeed later.
  EXPECT_EQ(down.status, 75) << down.err;
  EXPECT_EQ(down.ErrorLines(), 1u) << down.err;
  EXPECT_NE(down.err.find("0 counted now, 0 already counted before, 2 left"), std::string::npos) << down.err;
  EXPECT_EQ(down.err.find(kPassword), std::string::npos) << down.err;
  EXPECT_EQ(SpoolBytes(), kept);
}

// Another process holding the replay lock: replay and drop wait for it
// within --wait, and give up with 75, touching nothing, past it.
TEST_F(CtlSpoolTest, ReplayAndDropWaitForAnotherReplayer) {
  for (const std::vector<std::string>& command : {std::vector<std::string>{"spool", "replay"},
                                                  std::vector<std::string>{"spool", "drop", "--yes"}}) {
    // Each pass needs its own entry, as the end of the previous pass removed the spool.
    Append(Hit(1766000000));
    const std::string kept = SpoolBytes();
    // Held through a pointer so that the thread below can give the lock back before the scope
    // ends.
    auto held = std::make_unique<TSpoolReplayLock>(-1ms);
    ASSERT_TRUE(held->Held());
    std::vector<std::string> args = {"--wait", "0.2"};
    args.insert(args.end(), command.begin(), command.end());
    const CtlRun busy = Ctl(args, Url());
    EXPECT_EQ(busy.status, 75) << command[1] << ": " << busy.err;
    EXPECT_NE(busy.err.find("another process is replaying the spool"), std::string::npos) << busy.err;
    EXPECT_EQ(SpoolBytes(), kept) << command[1];

    // Given back while the tool waits: it goes on.
    std::thread release([&held] {
      std::this_thread::sleep_for(300ms);
      held.reset();
    });
    // Replaces the 0.2 after --wait, leaving the tool far longer than the lock is still held.
    args[1] = "30";
    const CtlRun waited = Ctl(args, Url());
    release.join();
    EXPECT_EQ(waited.status, 0) << command[1] << ": " << waited.err;
    EXPECT_FALSE(fs::exists(SpoolFile())) << command[1];
  }
}

TEST_F(CtlSpoolTest, DropNeedsYesAndCountsTheDroppedHits) {
  for (int i = 0; i < 3; ++i) Append(Hit(1766000000 + i, i == 0));
  AppendTornPiece();
  const std::string kept = SpoolBytes();
  const MetricsSnapshot before = ReadMetrics(Metrics());
  // Makes the zero expected after the drop mean something.
  ASSERT_GT(before.spool_bytes, 0u);

  // Without --yes a report of what it would drop, and declined.
  const CtlRun refused = Ctl({"spool", "drop"});
  // Declining is neither a usage error nor a failure: status 1, with the report on standard output
  // and nothing on standard error.
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.err, "");
  EXPECT_NE(refused.out.find("3 entries (1 logged), 1 torn piece"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("--yes"), std::string::npos) << refused.out;
  EXPECT_EQ(SpoolBytes(), kept);
  EXPECT_EQ(ReadMetrics(Metrics()).spool_dropped, before.spool_dropped);

  const CtlRun dropped = Ctl({"spool", "drop", "--yes"});
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_NE(dropped.out.find("3 entries (1 logged), 1 torn piece"), std::string::npos) << dropped.out;
  EXPECT_FALSE(fs::exists(SpoolFile()));
  const MetricsSnapshot after = ReadMetrics(Metrics());
  // Counts the three whole entries; the torn piece is reported but is no dropped hit.
  EXPECT_EQ(after.spool_dropped - before.spool_dropped, 3u);
  EXPECT_EQ(after.spool_bytes, 0u);
  const CtlRun stats = Ctl({"stats"});
  // The newlines on both sides match the whole line, so a longer number starting with the same
  // digits does not pass.
  EXPECT_NE(stats.out.find("\ntolvexap_spool_dropped_total " + std::to_string(after.spool_dropped) + "\n"),
            std::string::npos)
      << stats.out;

  const CtlRun none = Ctl({"spool", "drop", "--yes"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no spool: nothing to drop\n");
}

// A byte of the header changed: status still shows every entry, replay
// counts them all.
TEST_F(CtlSpoolTest, ADamagedHeaderIsShownAndReplayedWithItsEntries) {
  {
    const auto store = Store();
    // Makes the counters by a hit on counter 0, so that counter 5 starts from zero.
    ASSERT_EQ(store->Count(true, 0), "000000000");
  }
  for (int i = 0; i < 3; ++i) Append(Hit(1766000000 + i, i == 1));
  std::string bytes = SpoolBytes();
  bytes[12] = '*';
  // Same length as before, so the entries keep their offsets and only the header differs.
  std::ofstream(SpoolFile(), std::ios::binary | std::ios::trunc) << bytes;

  const CtlRun status = Ctl({"spool", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("entries: 3 (1 logged)\n"), std::string::npos) << status.out;
  // The id lives in the header and is lost with it, while the entries are still found and counted.
  EXPECT_NE(status.out.find("host id: none"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("header is damaged"), std::string::npos) << status.out;

  const CtlRun replay = Ctl({"spool", "replay"}, Url());
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_NE(replay.out.find(": 3 counted now, 0 already counted before, 0 left"), std::string::npos) << replay.out;
  EXPECT_EQ(Counter(), "000000003");
  EXPECT_FALSE(fs::exists(SpoolFile()));
}

// A refused entry goes to the dead letters, shown by status; replay --dead
// counts it once the key is mended.
TEST_F(CtlSpoolTest, TheDeadLettersAreShownAndReplayedOnceMended) {
  {
    const auto store = Store();
    ASSERT_EQ(store->Count(true, 0), "000000000");
  }
  Append(Hit(1766000000));
  Append(Hit(1766000001, true));
  Append(Hit(1766000002));
  // A plain string where the stream belongs makes Redis refuse the append with WRONGTYPE. Only the
  // middle entry is logged, so the two around it are counted as usual.
  ASSERT_EQ(redis_.Command({"SET", "{sp}:log:202512", "mangled"}).text, "OK");

  const CtlRun replay = Ctl({"spool", "replay"}, Url());
  // A refused entry does not fail the replay: it is set aside, the others go through and nothing
  // is left in the spool.
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_NE(replay.out.find("2 counted now, 0 already counted before, 0 left, 0 torn pieces skipped, 1 refused and set "
                            "aside in " + data_.File(kDeadSpoolFileName).string()),
            std::string::npos)
      << replay.out;
  EXPECT_NE(replay.err.find("WRONGTYPE"), std::string::npos) << replay.err;
  // Two, not three: the refused hit must not be counted without its log record, or the later
  // replay of the dead letters would count it twice.
  EXPECT_EQ(Counter(), "000000002");
  const CtlRun status = Ctl({"spool", "status"});
  EXPECT_NE(status.out.find("dead letters: 1 entry (1 logged)"), std::string::npos) << status.out;
  const CtlRun stats = Ctl({"stats"});
  EXPECT_NE(stats.out.find("\ntolvexap_spool_dead_total "), std::string::npos) << stats.out;

  // The key is still wrong, so the entry is refused again; the file has to survive this for the
  // mended run.
  const CtlRun refused = Ctl({"spool", "replay", "--dead"}, Url());
  EXPECT_EQ(refused.status, 75) << refused.err;
  EXPECT_TRUE(fs::exists(data_.File(kDeadSpoolFileName)));

  ASSERT_EQ(redis_.Command({"DEL", "{sp}:log:202512"}).integer, 1);
  const CtlRun mended = Ctl({"spool", "replay", "--dead"}, Url());
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_NE(mended.out.find("dead letters replayed into"), std::string::npos) << mended.out;
  EXPECT_EQ(Counter(), "000000003");
  EXPECT_EQ(redis_.Command({"XLEN", "{sp}:log:202512"}).integer, 1);
  EXPECT_FALSE(fs::exists(data_.File(kDeadSpoolFileName)));
}

// A spool of the largest size (1 GiB, mostly a hole a crash could leave):
// status, replay and drop read it as a stream, their memory no more than a
// few MiB above what they take over a spool of one entry.
TEST_F(CtlSpoolTest, StatusReplayAndDropOfTheLargestSpoolKeepMemoryFlat) {
  {
    const auto store = Store();
    ASSERT_EQ(store->Count(true, 0), "000000000");
  }
  TempDataDir small;
  {
    TExclusiveLock lock;
    // Goes into small's spool, because the new TempDataDir is now the directory in force; the call
    // after it puts data_ back for Append.
    ASSERT_EQ(AppendToSpool(lock, Hit(1766000000), kDefaultSpoolLimit), TSpoolAppend::kAppended);
  }
  const std::vector<std::string> small_dir = {"--data-dir", small.Path().string()};
  SetDataDirectory(data_.Path().string());

  // Two hundred entries, a long run of zero bytes, then two hundred more: 400 entries, 200 of them
  // logged, with the hole reported as one torn piece. The hole ends 1 MiB short of the limit, as
  // the appends after it must still fit under the limit to be accepted. Extending by resize takes
  // little real disk space where the file system supports sparse files.
  const auto write_large = [this] {
    for (int i = 0; i < 200; ++i) Append(Hit(1766000000 + i, i % 2 == 0));
    fs::resize_file(SpoolFile(), kDefaultSpoolLimit - (1 << 20));
    for (int i = 0; i < 200; ++i) Append(Hit(1766000000 + i, i % 2 == 0));
  };
  write_large();
  ASSERT_GE(fs::file_size(SpoolFile()), kDefaultSpoolLimit - (1 << 20));
  const std::vector<std::string> store = {"--store", Url(), "--store-password-file", password_file_};
  // Takes the first list by value and returns it extended, so the shared lists stay unchanged and
  // calls can be nested: directory, then store options, then command.
  const auto with = [](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const std::vector<std::string> large_dir = {"--data-dir", data_.Path().string()};
  // 32 MiB, far above the noise between two runs and far below the spool's size, so a tool that
  // loaded the whole file would go past it.
  constexpr long kSlackKib = 32 * 1024;

  const MeasuredRun small_status = MeasuredCtl(with(small_dir, {"spool", "status"}));
  const MeasuredRun status = MeasuredCtl(with(large_dir, {"spool", "status"}));
  ASSERT_EQ(status.run.status, 0) << status.run.err;
  // Without a baseline that was really read, the comparison below would say nothing.
  ASSERT_GT(small_status.peak_kib, 0) << "the peak was read";
  EXPECT_NE(status.run.out.find("entries: 400 (200 logged)\n"), std::string::npos) << status.run.out;
  EXPECT_LT(status.peak_kib, small_status.peak_kib + kSlackKib);

  // Replays into the same Redis store as the large run, so its one hit is part of the counter: 1 +
  // 400 = 401.
  const MeasuredRun small_replay = MeasuredCtl(with(with(small_dir, store), {"spool", "replay"}));
  ASSERT_EQ(small_replay.run.status, 0) << small_replay.run.err;
  const MeasuredRun replay = MeasuredCtl(with(with(large_dir, store), {"spool", "replay"}));
  ASSERT_EQ(replay.run.status, 0) << replay.run.err;
  EXPECT_NE(replay.run.out.find(": 400 counted now, 0 already counted before, 0 left, 1 torn piece skipped"),
            std::string::npos)
      << replay.run.out;
  EXPECT_LT(replay.peak_kib, small_replay.peak_kib + kSlackKib);
  EXPECT_EQ(Counter(), "000000401");
  EXPECT_FALSE(fs::exists(SpoolFile()));

  // Has to come before the switch to small, since Append writes into the directory in force. Both
  // spools were removed by the replays, so each is written anew for the drop.
  write_large();
  SetDataDirectory(small.Path().string());
  {
    TExclusiveLock lock;
    ASSERT_EQ(AppendToSpool(lock, Hit(1766000000), kDefaultSpoolLimit), TSpoolAppend::kAppended);
  }
  // The fixture's own directory is in force again for the rest of the test.
  SetDataDirectory(data_.Path().string());
  const MeasuredRun small_drop = MeasuredCtl(with(small_dir, {"spool", "drop", "--yes"}));
  const MeasuredRun drop = MeasuredCtl(with(large_dir, {"spool", "drop", "--yes"}));
  ASSERT_EQ(drop.run.status, 0) << drop.run.err;
  EXPECT_NE(drop.run.out.find("400 entries (200 logged), 1 torn piece"), std::string::npos) << drop.run.out;
  EXPECT_LT(drop.peak_kib, small_drop.peak_kib + kSlackKib);
  EXPECT_FALSE(fs::exists(SpoolFile()));
}

}  // namespace
}  // namespace tolvexap
