// The spool: whole entries appended under the lock, read back as written;
// a piece cut short is skipped and said, wherever it lies; the limit keeps
// the file's size; dropping a replayed part keeps what came after it; a
// replay sends what it is asked, in order, and the replay lock waits within
// its bound.
#include "store/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/descriptor.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "store/spoolreplay.h"
#include "support/tempdir.h"
#include "unit/counting_support.h"

namespace tolvexap {
namespace {

constexpr std::uint32_t kWaitMs = 10000;

TSpoolEntry Hit(std::int32_t number, bool logged, std::string producer = "", std::uint64_t sequence = 0) {
  TSpoolEntry entry;
  entry.producer = std::move(producer);
  entry.sequence = sequence;
  entry.number = number;
  entry.increment = number % 3 != 0;
  entry.when = 1766000000 + number;
  if (logged) {
    entry.month = "202612";
    entry.head = "2026/12/18 10:00:00 " + std::to_string(number) + "/";
    entry.tail = std::string("\nAGENT = a\0b\xff\n\n", 16);
  }
  return entry;
}

class SpoolTest : public ::testing::Test {
 protected:
  TSpoolAppend Append(const TSpoolEntry& entry, std::uint64_t limit = kDefaultSpoolLimit) {
    TExclusiveLock lock(lock_name_.c_str(), kWaitMs);
    return AppendToSpool(lock, entry, limit);
  }
  bool Drop(const std::string& id, std::uint64_t bytes) {
    TExclusiveLock lock(lock_name_.c_str(), kWaitMs);
    return DropReplayedSpool(lock, id, bytes);
  }
  TSpoolContents Read() { return ReadSpool(SpoolPath()).value(); }
  std::string Bytes() const { return testing::ReadWholeFile(dir_.File(kSpoolFileName)); }

  testing::TempDataDir dir_;
  testing::TestLockName lock_name_{"spool"};
};

// The format itself, byte by byte: "TVXE", the payload's length and CRC-32,
// then flags, number, sequence, time and four length-prefixed strings
// (producer, month, head, tail), all little-endian; and after a header of
// 64 bytes those bytes read back as that entry.
TEST(SpoolFormatTest, AnEntryIsTheseBytesAndTheseBytesAreThatEntry) {
  struct Case {
    TSpoolEntry entry;
    std::string bytes;
  };
  TSpoolEntry logged;
  logged.producer = "7";
  logged.sequence = 42;
  logged.number = 300;
  logged.increment = true;
  logged.when = 1766000000;
  logged.month = "202612";
  logged.head = "h/";
  logged.tail = "/t\n\n";
  TSpoolEntry unsent;
  unsent.producer = "spool-0123456789abcdef0123456789abcdef";
  unsent.sequence = 64;
  unsent.number = -4;
  unsent.increment = false;
  unsent.when = 1766000001;
  const Case cases[] = {
      {logged, std::string("TVXE"
                           "\x32\x00\x00\x00"                  // payload length 50
                           "\xff\x5e\x09\x45"                  // CRC-32 0x45095eff
                           "\x01"                              // increment
                           "\x2c\x01\x00\x00"                  // number 300
                           "\x2a\x00\x00\x00\x00\x00\x00\x00"  // sequence 42
                           "\x80\x05\x43\x69\x00\x00\x00\x00"  // 1766000000
                           "\x01\x00\x00\x00" "7"
                           "\x06\x00\x00\x00" "202612"
                           "\x02\x00\x00\x00" "h/"
                           "\x04\x00\x00\x00" "/t\n\n",
                           62)},
      {unsent, std::string("TVXE"
                           "\x4b\x00\x00\x00"                  // payload length 75
                           "\xf2\xa9\x6f\xa9"                  // CRC-32 0xa96fa9f2
                           "\x00"                              // no increment
                           "\xfc\xff\xff\xff"                  // number -4
                           "\x40\x00\x00\x00\x00\x00\x00\x00"  // sequence 64
                           "\x81\x05\x43\x69\x00\x00\x00\x00"  // 1766000001
                           "\x26\x00\x00\x00" "spool-0123456789abcdef0123456789abcdef"
                           "\x00\x00\x00\x00"
                           "\x00\x00\x00\x00"
                           "\x00\x00\x00\x00",
                           87)},
  };
  const std::string header = "TVXSPOOL1 00112233445566778899aabbccddeeff 00000000001766000000\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.producer);
    EXPECT_EQ(EncodeSpoolEntry(c.entry), c.bytes);
    const TSpoolContents read = ParseSpool(header + c.bytes);
    EXPECT_EQ(read.spool_id, "spool-00112233445566778899aabbccddeeff");
    EXPECT_EQ(read.created, 1766000000);
    EXPECT_EQ(read.torn, 0u);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0], c.entry);
    EXPECT_EQ(read.offsets, std::vector<std::uint64_t>{64});
    EXPECT_EQ(read.whole_end, 64 + c.bytes.size());
    // One payload byte changed: the checksum fails it, and nothing is read.
    std::string damaged = c.bytes;
    damaged[20] = static_cast<char>(damaged[20] ^ 0x01);
    const TSpoolContents bad = ParseSpool(header + damaged);
    EXPECT_TRUE(bad.entries.empty());
    EXPECT_EQ(bad.torn, 1u);
    EXPECT_EQ(bad.whole_end, 64u);
  }
}

TEST_F(SpoolTest, EntriesReadBackAsAppendedAndUnsentOnesTakeTheSpoolsIdAndTheirOffset) {
  EXPECT_TRUE(Read().entries.empty());  // no spool yet
  const std::vector<TSpoolEntry> hits = {Hit(5, false), Hit(300, true, "42", 17), Hit(-1, true), Hit(0, false)};
  for (const TSpoolEntry& hit : hits) ASSERT_EQ(Append(hit), TSpoolAppend::kAppended);

  const TSpoolContents read = Read();
  ASSERT_EQ(read.entries.size(), hits.size());
  EXPECT_EQ(read.torn, 0u);
  EXPECT_EQ(read.whole_end, read.size);
  EXPECT_EQ(read.spool_id.rfind("spool-", 0), 0u) << read.spool_id;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    TSpoolEntry expected = hits[i];
    if (expected.producer.empty()) {
      // Never sent: the spool's own producer, its sequence the entry's offset.
      EXPECT_EQ(read.entries[i].producer, read.spool_id);
      EXPECT_GT(read.entries[i].sequence, previous);
      previous = read.entries[i].sequence;
      EXPECT_EQ(Bytes().substr(read.entries[i].sequence, 4), "TVXE");
      expected.producer = read.entries[i].producer;
      expected.sequence = read.entries[i].sequence;
    }
    EXPECT_EQ(read.entries[i], expected) << i;
  }
}

TEST_F(SpoolTest, APieceCutShortIsSkippedAndSaidWhereverItLies) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Append(Hit(i, true)), TSpoolAppend::kAppended);
  const std::string whole = Bytes();
  const std::string last = EncodeSpoolEntry(Read().entries.back());
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t entries;
  };
  const std::string cut = whole.substr(0, whole.size() - 5);
  std::string flipped = whole;
  flipped[flipped.size() - 3] ^= 0x20;
  const Case cases[] = {
      {"the last entry cut short", cut, 2},
      {"the last entry's bytes changed", flipped, 2},
      {"a torn entry, then whole ones", cut + last + last, 4},
      {"only the first bytes of an entry's frame", whole + "TVX", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TSpoolContents read = ParseSpool(c.bytes);
    EXPECT_EQ(read.entries.size(), c.entries);
    EXPECT_EQ(read.torn, 1u);
    ASSERT_EQ(read.problems.size(), 1u);
    EXPECT_NE(read.problems[0].what.find("cut short or damaged"), std::string::npos) << read.problems[0].what;
  }
}

TEST_F(SpoolTest, TheLimitRefusesAHitAndKeepsTheFileAsItWas) {
  ASSERT_EQ(Append(Hit(1, true)), TSpoolAppend::kAppended);
  const std::string before = Bytes();
  EXPECT_EQ(Append(Hit(2, true), before.size() + 10), TSpoolAppend::kFull);
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(Append(Hit(2, true), before.size() * 2), TSpoolAppend::kAppended);
}

// The limit is the largest size the spool may reach: an entry that ends
// exactly there is kept, one byte beyond it is not. Each entry here is 131
// bytes (12 of frame, 119 of payload), after the 64-byte header.
TEST_F(SpoolTest, AnEntryEndingExactlyAtTheLimitIsKept) {
  ASSERT_EQ(Append(Hit(1, true), 195), TSpoolAppend::kAppended);
  ASSERT_EQ(Bytes().size(), 195u);
  EXPECT_EQ(Append(Hit(2, true), 325), TSpoolAppend::kFull);
  EXPECT_EQ(Bytes().size(), 195u);
  EXPECT_EQ(Append(Hit(2, true), 326), TSpoolAppend::kAppended);
  EXPECT_EQ(Bytes().size(), 326u);
}

// A write cut short (here by the file size limit) is taken back: the spool
// holds no part of the entry, and the next reader finds nothing torn.
TEST_F(SpoolTest, AnEntryCutShortByAFailedWriteIsTakenBack) {
  testing::ForkedChild child([this] {
    if (Append(Hit(1, true)) != TSpoolAppend::kAppended) return 1;
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{250, 250};  // 55 bytes of the next 131
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return Append(Hit(2, true)) == TSpoolAppend::kFailed ? 0 : 3;
  });
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(Bytes().size(), 195u);
  const TSpoolContents read = Read();
  EXPECT_EQ(read.torn, 0u);
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].number, 1);
}

// Where a replay sends the spool, recording what it was sent; it refuses
// the numbers in `refuse`, and kills its process at the entry numbered
// `die_at`.
class RecordingTarget : public TReplayTarget {
 public:
  bool ReplayEntry(const TSpoolEntry& entry) override {
    if (entry.number == die_at) ::kill(::getpid(), SIGKILL);
    if (refuse.count(entry.number) != 0) {
      ++refusals;
      throw EReplayRefused("WRONGTYPE refused " + std::to_string(entry.number));
    }
    sent.push_back(entry.number);
    producers.push_back(entry.producer);
    return true;
  }
  std::vector<std::int32_t> sent;
  std::vector<std::string> producers;
  std::set<std::int32_t> refuse;
  std::int32_t die_at = -1;
  int refusals = 0;
};

// A bounded replay sends exactly as many entries as asked, in order, and
// leaves the others in the spool for the next one.
TEST_F(SpoolTest, AReplaySendsAtMostTheEntriesAskedAndKeepsTheRest) {
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Append(Hit(i, i % 2 == 0)), TSpoolAppend::kAppended);
  RecordingTarget target;
  const TReplayOutcome first = ReplaySpool(target, 2, false);
  EXPECT_TRUE(first.ran);
  EXPECT_EQ(first.replayed, 2u);
  EXPECT_EQ(first.left, 3u);
  EXPECT_EQ(target.sent, (std::vector<std::int32_t>{1, 2}));
  std::vector<std::int32_t> kept;
  for (const TSpoolEntry& entry : Read().entries) kept.push_back(entry.number);
  EXPECT_EQ(kept, (std::vector<std::int32_t>{3, 4, 5}));

  const TReplayOutcome rest = ReplaySpool(target, 0, false);
  EXPECT_EQ(rest.replayed, 3u);
  EXPECT_EQ(rest.left, 0u);
  EXPECT_EQ(target.sent, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(std::filesystem::exists(dir_.File(kSpoolFileName)));
}

// A spool with no whole entry (a header alone, or a header and a piece cut
// short) has nothing to replay and goes at the replay, not kept for ever.
TEST_F(SpoolTest, ASpoolWithNoWholeEntryIsRemovedAtTheReplay) {
  const std::string header = "TVXSPOOL1 00112233445566778899aabbccddeeff 00000000001766000000\n";
  for (const std::string& bytes : {header, header + std::string("TVXE\x30\0\0", 7)}) {
    SCOPED_TRACE(bytes.size());
    dir_.Write(kSpoolFileName, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    RecordingTarget target;
    const TReplayOutcome outcome = ReplaySpool(target, 0, false);
    EXPECT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.replayed, 0u);
    EXPECT_TRUE(outcome.problem.empty()) << outcome.problem;
    EXPECT_TRUE(target.sent.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_.File(kSpoolFileName)));
  }
}

// The replay lock waits within its bound for another holder to let go, and
// says busy only when the other held it throughout.
TEST_F(SpoolTest, TheReplayLockWaitsWithinItsBound) {
  std::optional<TSpoolReplayLock> other(std::in_place, std::chrono::milliseconds(0));
  ASSERT_TRUE(other->Held());
  {
    const TSpoolReplayLock refused(std::chrono::milliseconds(50));
    EXPECT_FALSE(refused.Held());
    EXPECT_TRUE(refused.Busy());
  }
  std::thread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.reset();
  });
  const TSpoolReplayLock waited(std::chrono::seconds(20));
  releaser.join();
  EXPECT_TRUE(waited.Held());
  EXPECT_FALSE(waited.Busy());
}

TEST_F(SpoolTest, DroppingTheReplayedPartKeepsLaterEntriesUnderAFreshId) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Append(Hit(i, false)), TSpoolAppend::kAppended);
  const TSpoolContents replayed = Read();
  // Spooled while the replay ran.
  ASSERT_EQ(Append(Hit(7, true)), TSpoolAppend::kAppended);
  ASSERT_EQ(Append(Hit(8, false, "9", 3)), TSpoolAppend::kAppended);
  const std::vector<TSpoolEntry> all = Read().entries;
  const std::vector<TSpoolEntry> later(all.begin() + 3, all.end());

  EXPECT_TRUE(Drop("spool-0000", replayed.whole_end)) << "another spool's drop is nothing to do";
  EXPECT_EQ(Read().entries.size(), 5u);
  ASSERT_TRUE(Drop(replayed.spool_id, replayed.whole_end));
  const TSpoolContents left = Read();
  EXPECT_NE(left.spool_id, replayed.spool_id);
  EXPECT_EQ(left.entries, later) << "kept with the ids and sequences they were spooled under";
  // A new unsent hit is the fresh spool's, so it cannot repeat a sequence
  // the old id has already used.
  ASSERT_EQ(Append(Hit(10, false)), TSpoolAppend::kAppended);
  EXPECT_EQ(Read().entries.back().producer, left.spool_id);

  ASSERT_TRUE(Drop(left.spool_id, Read().whole_end));
  EXPECT_FALSE(std::filesystem::exists(dir_.File(kSpoolFileName)));
}

TEST_F(SpoolTest, ProcessesAppendingTogetherLeaveOnlyWholeEntries) {
  constexpr int kProcesses = 6;
  constexpr int kEach = 200;
  std::vector<std::unique_ptr<testing::ForkedChild>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<testing::ForkedChild>([&, p] {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) failures += Append(Hit(p * 1000 + i, i % 2 == 0)) != TSpoolAppend::kAppended;
      return failures == 0 ? 0 : 1;
    }));
  }
  for (const auto& child : children) EXPECT_EQ(child->Wait(), 0);
  const TSpoolContents read = Read();
  EXPECT_EQ(read.torn, 0u);
  ASSERT_EQ(read.entries.size(), static_cast<std::size_t>(kProcesses * kEach));
  std::vector<int> next(kProcesses, 0);
  for (const TSpoolEntry& entry : read.entries) {
    const int p = entry.number / 1000;
    EXPECT_EQ(entry.number % 1000, next[static_cast<std::size_t>(p)]++) << "each process's entries in its order";
  }
}

// Threads appending together share their syncs: each append returns once
// it is on the disk, and every one is there, whole, in its thread's order.
TEST_F(SpoolTest, ThreadsAppendingTogetherAreEachKeptWhole) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int& failed = failures[static_cast<std::size_t>(t)];
      for (int i = 0; i < kEach; ++i) failed += Append(Hit(t * 1000 + i, i % 2 == 0)) != TSpoolAppend::kAppended;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), kThreads);
  const TSpoolContents read = Read();
  EXPECT_EQ(read.torn, 0u);
  ASSERT_EQ(read.entries.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const TSpoolEntry& entry : read.entries) {
    EXPECT_EQ(entry.number % 1000, next[static_cast<std::size_t>(entry.number / 1000)]++);
  }
}

// A reader that follows the file leaves a piece still being appended for
// its next call, and reads it once it is whole; one that does not calls it
// torn.
TEST_F(SpoolTest, AFollowingReaderWaitsForAPieceBeingAppended) {
  ASSERT_EQ(Append(Hit(1, true)), TSpoolAppend::kAppended);
  const std::string second = EncodeSpoolEntry(Hit(2, true, "p", 1));
  {
    std::ofstream out(dir_.File(kSpoolFileName), std::ios::app | std::ios::binary);
    out << second.substr(0, 20);
  }
  const UniqueFd fd(::open(dir_.File(kSpoolFileName).c_str(), O_RDONLY | O_CLOEXEC));
  TSpoolReader follower(fd.Get(), 0, true);
  TSpoolReader once(fd.Get(), 0, false);
  TSpoolEntry entry;
  ASSERT_TRUE(follower.Next(entry));
  EXPECT_EQ(entry.number, 1);
  EXPECT_FALSE(follower.Next(entry));
  ASSERT_TRUE(once.Next(entry));
  EXPECT_FALSE(once.Next(entry));
  EXPECT_EQ(once.Torn(), 1u);
  {
    std::ofstream out(dir_.File(kSpoolFileName), std::ios::app | std::ios::binary);
    out << second.substr(20);
  }
  ASSERT_TRUE(follower.Next(entry));
  EXPECT_EQ(entry, Hit(2, true, "p", 1));
  EXPECT_EQ(follower.Torn(), 0u);
  EXPECT_EQ(follower.WholeEnd(), Bytes().size());
}

// Entries larger than the reader's block, and a damaged piece between
// blocks: read as the whole-file parse reads them.
TEST_F(SpoolTest, EntriesAcrossTheReadersBlocksReadAsWritten) {
  TSpoolEntry large = Hit(4, true, "p", 1);
  large.tail = std::string(700 * 1024, 'x');
  std::vector<TSpoolEntry> expected;
  for (int i = 0; i < 3000; ++i) {
    TSpoolEntry entry = i % 1000 == 999 ? large : Hit(i % 200, i % 2 == 0, "p", static_cast<std::uint64_t>(i + 1));
    entry.sequence = static_cast<std::uint64_t>(i + 1);
    ASSERT_EQ(Append(entry), TSpoolAppend::kAppended);
    expected.push_back(entry);
  }
  std::string bytes = Bytes();
  bytes[bytes.size() / 2] ^= 0x55;  // one entry damaged, somewhere mid-file
  const TSpoolContents read = ParseSpool(bytes);
  EXPECT_EQ(read.torn, 1u);
  ASSERT_EQ(read.entries.size(), expected.size() - 1);
  std::size_t missing = 0;
  for (std::size_t i = 0, j = 0; i < expected.size(); ++i) {
    if (j < read.entries.size() && read.entries[j] == expected[i]) {
      ++j;
    } else {
      ++missing;
    }
  }
  EXPECT_EQ(missing, 1u);
}

// A byte changed in the header: every entry is still read (each names its
// producer and sequence), the next append mends the header and is kept,
// and a replay sends them all.
TEST_F(SpoolTest, ADamagedHeaderLosesNoEntry) {
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(Append(Hit(i, i % 2 == 0)), TSpoolAppend::kAppended);
  const TSpoolContents before = Read();
  for (const std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{63}}) {
    SCOPED_TRACE(at);
    std::string bytes = Bytes();
    bytes[at] = 'Z';  // in the magic, the id, the line end
    const TSpoolContents damaged = ParseSpool(bytes);
    EXPECT_TRUE(damaged.spool_id.empty());
    EXPECT_EQ(damaged.entries, before.entries);
    ASSERT_FALSE(damaged.problems.empty());
    EXPECT_NE(damaged.problems[0].what.find("header is damaged"), std::string::npos) << damaged.problems[0].what;
  }
  std::string bytes = Bytes();
  bytes[30] = 'Z';
  dir_.Write(kSpoolFileName, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(Read().entries, before.entries);

  testing::ErrorCapture errors;
  ASSERT_EQ(Append(Hit(5, false)), TSpoolAppend::kAppended);
  const TSpoolContents mended = Read();
  EXPECT_FALSE(mended.spool_id.empty());
  EXPECT_NE(mended.spool_id, before.spool_id);
  ASSERT_EQ(mended.entries.size(), 5u);
  EXPECT_EQ(std::vector<TSpoolEntry>(mended.entries.begin(), mended.entries.begin() + 4), before.entries);
  EXPECT_EQ(mended.entries[4].producer, mended.spool_id) << "a fresh id: no sequence of the old one repeated";
  EXPECT_EQ(errors.Count("header was damaged"), 1u);

  // Damaged again, and replayed as it is: mended there too.
  bytes = Bytes();
  bytes[5] = 'Z';
  dir_.Write(kSpoolFileName, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  RecordingTarget target;
  const TReplayOutcome outcome = ReplaySpool(target, 0, false);
  EXPECT_TRUE(outcome.problem.empty()) << outcome.problem;
  EXPECT_EQ(target.sent, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(std::filesystem::exists(dir_.File(kSpoolFileName)));
}

// The cursor: a replayer killed in its second batch resumes from the end
// of its first; no entry before it is sent again, none after it missed.
TEST_F(SpoolTest, AKilledReplayResumesFromItsCursor) {
  constexpr int kEntries = 1200;
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(Append(Hit(i, false)), TSpoolAppend::kAppended);
  testing::ForkedChild child([] {
    RecordingTarget dying;
    dying.die_at = 700;
    ReplaySpool(dying, 0, false);
    return 1;
  });
  EXPECT_NE(child.Wait(), 0);
  ASSERT_TRUE(std::filesystem::exists(dir_.File(std::string(kSpoolFileName) + ".cursor")));
  const std::vector<TSpoolEntry> waiting = Read().entries;
  ASSERT_FALSE(waiting.empty());
  const std::int32_t resume = waiting.front().number;
  EXPECT_GT(resume, 0);
  EXPECT_LE(resume, 700);

  RecordingTarget target;
  const TReplayOutcome outcome = ReplaySpool(target, 0, false);
  EXPECT_EQ(outcome.replayed, static_cast<std::uint64_t>(kEntries - resume));
  ASSERT_EQ(target.sent.size(), static_cast<std::size_t>(kEntries - resume));
  for (std::size_t i = 0; i < target.sent.size(); ++i) ASSERT_EQ(target.sent[i], resume + static_cast<int>(i));
  EXPECT_FALSE(std::filesystem::exists(dir_.File(kSpoolFileName)));
  EXPECT_FALSE(std::filesystem::exists(dir_.File(std::string(kSpoolFileName) + ".cursor")));
}

// A cursor that names no place in the spool (past its end, or of another
// spool) is not followed: every entry is sent, none dropped unsent.
TEST_F(SpoolTest, ACursorPastTheEndIsNotFollowed) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Append(Hit(i, false)), TSpoolAppend::kAppended);
  const TSpoolContents spool = Read();
  // The one past the end last, for the replay below.
  for (const std::string& id : {std::string("spool-00112233445566778899aabbccddeeff"), spool.spool_id}) {
    SCOPED_TRACE(id);
    const std::uint64_t past = id == spool.spool_id ? spool.size + 1 : spool.whole_end;
    ASSERT_TRUE(WriteSpoolCursor(SpoolPath(), id, past));
    EXPECT_EQ(Read().entries.size(), 3u);
  }
  RecordingTarget target;
  const TReplayOutcome outcome = ReplaySpool(target, 0, false);
  EXPECT_EQ(target.sent, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(outcome.replayed, 3u);
}

// An entry the store refuses, tried a few times, goes to the dead letters
// under a producer of its own, counted; the replay goes on past it. The
// dead letters replay once mended; refused again, they stay.
TEST_F(SpoolTest, ARefusedEntryIsSetAsideAndTheReplayGoesOn) {
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(Append(Hit(i, i == 3)), TSpoolAppend::kAppended);
  const std::string producer = Read().entries[2].producer;
  const std::uint64_t dead_before = ReadMetrics(Metrics()).spool_dead;
  testing::ErrorCapture errors;
  RecordingTarget target;
  target.refuse = {3};
  const TReplayOutcome outcome = ReplaySpool(target, 0, false);
  EXPECT_TRUE(outcome.problem.empty()) << outcome.problem;
  EXPECT_EQ(outcome.dead, 1u);
  EXPECT_EQ(target.refusals, 3);
  EXPECT_EQ(target.sent, (std::vector<std::int32_t>{1, 2, 4, 5, 6}));
  EXPECT_FALSE(std::filesystem::exists(dir_.File(kSpoolFileName)));
  EXPECT_EQ(ReadMetrics(Metrics()).spool_dead - dead_before, 1u);
  EXPECT_EQ(errors.Taken().size(), 1u) << "one line for the entry, none for each try";
  EXPECT_EQ(errors.Count(kDeadSpoolFileName), 1u);

  const TSpoolContents dead = ReadSpool(DeadSpoolPath()).value();
  ASSERT_EQ(dead.entries.size(), 1u);
  EXPECT_EQ(dead.entries[0].number, 3);
  EXPECT_EQ(dead.entries[0].producer, producer + "!dead");

  TReplayOptions options;
  options.dead = true;
  const TReplayOutcome still = ReplaySpool(target, options);
  EXPECT_NE(still.problem.find("refused"), std::string::npos) << still.problem;
  EXPECT_EQ(still.left, 1u);
  EXPECT_EQ(ReadSpool(DeadSpoolPath()).value().entries.size(), 1u);

  target.refuse.clear();
  const TReplayOutcome mended = ReplaySpool(target, options);
  EXPECT_TRUE(mended.problem.empty()) << mended.problem;
  EXPECT_EQ(mended.replayed, 1u);
  EXPECT_EQ(target.sent.back(), 3);
  EXPECT_FALSE(std::filesystem::exists(DeadSpoolPath()));
}

}  // namespace
}  // namespace tolvexap
