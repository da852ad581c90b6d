// tolvexapctl's counter subcommands as the real program, on real data
// directories, beside real processes that count: a tolvexap-server over
// loopback and forked processes that hit through UpdateCounter.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "counter/counterfile.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "ctl/edit_rounds.h"
#include "ctl/run_ctl.h"
#include "support/second_user.h"
#include "support/server_fixture.h"
#include "unit/counting_support.h"

namespace tolvexap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CtlOptions;
using testing::CtlRun;
using testing::CtlUser;
using testing::ForkedChild;
using testing::HttpConnection;
using testing::RunCtl;
using testing::SharedMemory;
using Bytes = std::string;
using testing::edits::Accounted;
using testing::edits::Answers;
using testing::edits::Change;
using testing::edits::ChangesIn;
using testing::edits::CsvOf;
using testing::edits::Describe;
using testing::edits::EditRounds;
using testing::edits::History;
using testing::edits::ImportValues;
using testing::edits::JsonOf;
using testing::edits::kHitCounters;
using testing::edits::kImportCounter;
using testing::edits::kResetCounter;
using testing::edits::kSetCounter;
using testing::edits::Lines;
using testing::edits::Sequence;

// The counter file's layout as the tests assume it: slot n starts at byte n * 16, so slot 5 covers
// bytes 80 to 95, and the whole file is 4096 bytes. Of a slot, bytes 0 to 9 carry the count as
// nine digits and a NUL; bytes 10 to 15 are not part of the count, and the tests watch that edits
// leave them as they were.
constexpr std::size_t kSlots = 256;
constexpr std::size_t kSlotBytes = 16;
constexpr std::size_t kFileBytes = kSlots * kSlotBytes;

// The ten bytes a hit (or set) leaves at the start of a slot.
std::string Stored(std::int64_t value) {
  // Zero-padded to nine digits, so 42 becomes "000000042". Values must lie in 0 to 999999999: a
  // longer one would be cut to its first nine characters by the copy below.
  char text[16];
  std::snprintf(text, sizeof text, "%09lld", static_cast<long long>(value));
  // The NUL is appended as a character of its own, because it belongs to the ten stored bytes and
  // a string made from plain C text would end before it.
  return std::string(text, 9) + '\0';
}

// A file whose bytes 10..15 of every slot differ from slot to slot and from
// anything the tool writes, and whose slots hold `values` in standard form.
Bytes PlantedFile(const std::map<std::size_t, std::int64_t>& values = {}) {
  // The file starts as all NULs, so a slot not named in `values` has ten NUL bytes in front, the
  // form of a counter that was never hit, which reads as 0.
  Bytes file(kFileBytes, '\0');
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    // Slot 0 gets "klmnop" and slot 1 "lmnopq", so neighbouring slots differ and a write that
    // lands one slot off, or spills past byte 9, shows up in a comparison.
    for (std::size_t i = 10; i < kSlotBytes; ++i)
      file[slot * kSlotBytes + i] = static_cast<char>('a' + (slot + i) % 26);
  }
  // Ten bytes replace ten bytes, so the file keeps its length and the slot keeps its last six
  // bytes.
  for (const auto& [slot, value] : values) file.replace(slot * kSlotBytes, 10, Stored(value));
  return file;
}

// Overwrites just text.size() bytes from the slot's start and leaves the rest of the slot. Callers
// that want a NUL written pass a string with an explicit length. The text must fit in what the
// file holds from there on, or the file grows.
void PutSlotText(Bytes& file, std::size_t slot, std::string_view text) {
  file.replace(slot * kSlotBytes, text.size(), text);
}

// Bytes 10..15 of every slot.
std::string Tails(const Bytes& file) {
  // Joins six bytes per slot into one string, so a single comparison covers the whole file. A slot
  // that the file's end cuts through is left out.
  std::string tails;
  for (std::size_t slot = 0; slot < kSlots && (slot + 1) * kSlotBytes <= file.size(); ++slot) {
    tails += file.substr(slot * kSlotBytes + 10, 6);
  }
  return tails;
}

// The value in a slot in standard form; -1 for any other form.
std::int64_t StandardValue(const Bytes& file, std::size_t slot) {
  // A slot that the file does not hold in full has no standard form, so the caller sees -1 and not
  // a partly read number.
  if (file.size() < (slot + 1) * kSlotBytes) return -1;
  const std::string text = file.substr(slot * kSlotBytes, 10);
  // Ten NULs are the other standard form beside nine digits and a NUL. This test must come before
  // the digit loop, which would turn a NUL away as a non-digit.
  if (text == std::string(10, '\0')) return 0;
  if (text[9] != '\0') return -1;
  std::int64_t value = 0;
  // Strict where the servers are lenient: blanks, signs and short numbers give -1, so a test that
  // compares this result also proves the slot was written in standard form.
  for (std::size_t i = 0; i < 9; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Ties three things to one directory: the tool through Ctl, the servers of the base fixture, and
// the file the tests plant and read back. Commands go through dir_, which a derived fixture may
// point elsewhere after construction.
class CtlCountersTest : public testing::ServerTest {
 protected:
  // The tool on this test's data directory.
  CtlRun Ctl(std::vector<std::string> args, const CtlOptions& options = {}) const {
    // The option goes in front of the subcommand. `args` is taken by value, so the caller's list
    // stays as it was and can still be printed in a failure message.
    args.insert(args.begin(), {"--data-dir", dir_.string()});
    return RunCtl(args, options);
  }

  // Read anew on each call, through dir_, so the bytes are those on disk after the last run.
  Bytes CounterBytes() const { return testing::ReadWholeFile(dir_ / "cntfile"); }
  // Owner read/write only, as the servers make it.
  void PlantCounterFile(const Bytes& bytes) const {
    // Written through data_ but given its mode through dir_, so this works as long as both name
    // the same directory. The mode matters: check reports a counter file more open than 0640,
    // which would turn an expected status 0 into 1.
    data_.Write("cntfile", {bytes.begin(), bytes.end()});
    ::chmod((dir_ / "cntfile").c_str(), 0600);
  }

  // A file outside the data directory, for import.
  fs::path ImportFile(const std::string& name, const std::string& text) const {
    // Placed in scratch_, since tests list the data directory and expect nothing extra in it.
    const fs::path path = scratch_.Path() / name;
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the tool opens the file. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Import files live apart from the data; the forked hitters and lock
  // holders use the data directory.
  CtlCountersTest() { SetDataDirectory(data_.Path().string()); }

  // Outlives each run of the tool within a test, so import files stay readable until the test
  // ends.
  testing::TempDataDir scratch_;
  fs::path dir_ = data_.Path();
};

// Bad arguments and bad import files: refused with one line on standard
// error, exit status 2 (arguments) or 65 (the import's data), nothing
// printed and nothing written.
TEST_F(CtlCountersTest, BadInputIsRefusedWholeAndNothingIsWritten) {
  // Two counted slots and an odd one make an unwanted write visible, whether it changes a value or
  // merely tidies a slot's form.
  Bytes before = PlantedFile({{5, 42}, {6, 7}});
  PutSlotText(before, 9, std::string("  12abc\0", 8));  // an odd slot stays odd
  PlantCounterFile(before);

  std::string rows_255;
  std::string rows_duplicate;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (slot != 17) rows_255 += std::to_string(slot) + ",1\n";
    rows_duplicate += std::to_string(slot == 6 ? 5 : slot) + ",1\n";
  }
  // The JSON twins of those rows: one without counter 200, one whose row for 7 says 8, so that the
  // real 8 after it is the repeat. In json_255 the comma depends on the text so far being longer
  // than the opening bracket.
  std::string json_255 = "[";
  std::string json_duplicate = "[";
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (slot != 200)
      json_255 +=
          std::string(json_255.size() > 1 ? "," : "") + "{\"counter\":" + std::to_string(slot) + ",\"value\":1}";
    json_duplicate +=
        std::string(slot > 0 ? "," : "") + "{\"counter\":" + std::to_string(slot == 7 ? 8 : slot) + ",\"value\":1}";
  }
  json_255 += "]";
  json_duplicate += "]";
  const std::string good_csv = CsvOf(Sequence(1));
  const std::string good_json = JsonOf(Sequence(1));
  // Changes the first match. If `from` does not occur, find gives npos and replace throws, so a
  // case whose pattern no longer fits the generated text fails loudly and does not import an
  // intact file.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };

  // One refused command line and the part of its message that matters. Cases without an import
  // leave the content empty and do not use it.
  struct Case {
    std::vector<std::string> args;  // "IMPORT" stands for the import file
    std::string import;             // its content
    std::string says;               // what the message says, or some of it
  };
  const std::vector<Case> cases = {
      {{"get", "abc"}, "", "counter number \"abc\" is not a whole number from 0 to 255"},
      {{"get", "256"}, "", "counter number \"256\""},
      {{"get", "0x10"}, "", "\"0x10\""},
      {{"get", " 5"}, "", "\" 5\""},
      {{"get", "5.0"}, "", "\"5.0\""},
      {{"get", ""}, "", "counter number \"\""},
      {{"get", "1", "2", "x"}, "", "\"x\""},
      {{"get", "--", "-1"}, "", "\"-1\""},
      {{"set", "5", "1000000000"}, "", "value \"1000000000\" is not a whole number from 0 to 999999999"},
      {{"set", "5", "99999999999999999999"}, "", "value \"99999999999999999999\""},
      {{"set", "5", "abc"}, "", "value \"abc\""},
      {{"set", "5", "+7"}, "", "value \"+7\""},
      {{"set", "--", "5", "-1"}, "", "value \"-1\""},
      {{"set", "256", "1"}, "", "counter number \"256\""},
      {{"set", "x", "1"}, "", "counter number \"x\""},
      {{"reset", "300"}, "", "counter number \"300\""},
      {{"import", "IMPORT"}, "", "empty"},
      {{"import", "IMPORT"}, rows_255, "header"},
      {{"import", "IMPORT"}, "counter,value\n" + rows_255, "counter 17 missing"},
      {{"import", "IMPORT"}, "counter,value\n" + rows_duplicate, "line 8: counter 5 again (first on line 7)"},
      {{"import", "IMPORT"}, replaced(good_csv, "\n9,10\n", "\n9;10\n"), "line 11: not a row"},
      {{"import", "IMPORT"}, replaced(good_csv, "\n9,10\n", "\n9,10,1\n"), "line 11: not a row"},
      {{"import", "IMPORT"}, replaced(good_csv, "\n9,10\n", "\n9,1000000000\n"), "line 11: value \"1000000000\""},
      {{"import", "IMPORT"}, replaced(good_csv, "\n9,10\n", "\n9,-1\n"), "line 11: value \"-1\""},
      {{"import", "IMPORT"}, replaced(good_csv, "\n9,10\n", "\n9,\n"), "line 11: value \"\""},
      {{"import", "IMPORT"}, replaced(good_csv, "\n255,256\n", "\n256,256\n"), "line 257: counter \"256\""},
      {{"import", "IMPORT"}, good_csv + "garbage\n", "line 258: not a row"},
      {{"import", "IMPORT"}, json_255, "counter 200 missing"},
      {{"import", "IMPORT"}, json_duplicate, "counter 8 again"},
      {{"import", "IMPORT"},
       replaced(good_json, "\"value\": 10}", "\"value\": \"10\"}"),
       "line 11: a whole number expected"},
      {{"import", "IMPORT"}, replaced(good_json, "\"value\": 10}", "\"value\": 1.5}"), "line 11: value \"1.5\""},
      {{"import", "IMPORT"}, replaced(good_json, "\"value\": 10}", "\"value\": 1e3}"), "line 11: value \"1e3\""},
      {{"import", "IMPORT"}, replaced(good_json, "\"value\": 10}", "\"value\": -4}"), "line 11: value \"-4\""},
      {{"import", "IMPORT"},
       replaced(good_json, "\"value\": 10}", "\"value\": 1000000000}"),
       "line 11: value \"1000000000\""},
      {{"import", "IMPORT"},
       replaced(good_json, "\"value\": 10}", "\"value\": 010}"),
       "line 11: number \"010\" with a leading zero"},
      {{"import", "IMPORT"},
       replaced(good_json, "\"value\": 10}", "\"value\": 10, \"note\": 1}"),
       "line 11: unknown key \"note\""},
      {{"import", "IMPORT"}, replaced(good_json, ", \"value\": 10}", "}"), "line 11: an object without \"value\""},
      {{"import", "IMPORT"},
       replaced(good_json, "\"value\": 10}", "\"value\": 10, \"value\": 11}"),
       "line 11: key \"value\" twice"},
      {{"import", "IMPORT"}, good_json + "]", "nothing expected after the array"},
      {{"import", "IMPORT"}, "[{\"counter\": 1, \"value\": 1}", "',' or ']' expected before the end"},
      {{"import", "IMPORT"}, "[{\"counter\": 1, \"value\": 1},]", "line 1: an object {\"counter\": N, \"value\": V} expected, not \"]\""},
      {{"import", "IMPORT"}, "[{}]", "line 1: a key in quotes expected, not \"}]\""},
      {{"import", "IMPORT"},
       replaced(good_json, "\"value\": 10}", "\"val\\u0075e\": 10}"),
       "line 11: a key of plain letters expected"},
      {{"import", "IMPORT"}, replaced(good_json, "\"value\": 10}", "\"value\": +5}"), "line 11: value \"+5\""},
      {{"import", "IMPORT"}, replaced(good_json, "\"value\": 10}", "\"value\" 10}"), "line 11: ':' expected, not \"10}"},
  };
  // Numbers the import files, so that each case has a file of its own and the name looked for in
  // the message cannot come from an earlier case.
  int file_number = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::string name;
    for (std::string& arg : args) {
      // The placeholder is swapped for a real path in a copy of the arguments; c.args keeps the
      // short word for the status test and the failure text.
      if (arg == "IMPORT") {
        arg = ImportFile("import" + std::to_string(++file_number), c.import).string();
        name = arg;
      }
    }
    const CtlRun run = Ctl(args);
    const std::string what = ::testing::PrintToString(c.args) + " " + c.says;
    // The status depends on the subcommand alone: all import cases here fail on the file's
    // content, all others on an argument.
    EXPECT_EQ(run.status, c.args[0] == "import" ? 65 : 2) << what << "\n" << Describe(run);
    EXPECT_EQ(run.ErrorLines(), 1u) << what << "\n" << Describe(run);
    // rfind with position 0 looks only at the start of the text, so this asks whether the message
    // begins with the program's name.
    EXPECT_EQ(run.err.rfind("tolvexapctl: ", 0), 0u) << what << "\n" << Describe(run);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << what << "\n" << Describe(run);
    if (!name.empty()) {
      EXPECT_NE(run.err.find(name), std::string::npos) << what << ": the message names the file\n" << Describe(run);
    }
    EXPECT_EQ(run.out, "") << what;
    // Compared after each case and not once at the end, so a stray write is pinned to the command
    // that made it. The odd slot 9 must survive too, without being tidied.
    EXPECT_EQ(CounterBytes(), before) << what;
  }
  // Nothing else appeared in the directory either (no lock file: nothing got that far).
  std::vector<std::string> names;
  // The lock file would show up here if a refused command had gone as far as taking the lock. With
  // one name expected, the order of the listing does not matter.
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"cntfile"});

  // What CLI11 refuses is a usage error too, every line of it named.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set", "5"}, {"get"}, {"list", "--format", "xml"}, {"export", "--format", "text"}, {"frobnicate"}}) {
    // These fail in the parsing of the command line, before the tool's own number checks. Such a
    // refusal may take several lines, so the number of lines is not fixed here, but each must
    // start with the program's name.
    const CtlRun run = Ctl(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args) << "\n" << Describe(run);
    ASSERT_FALSE(run.err.empty()) << ::testing::PrintToString(args);
    for (const std::string& line : Lines(run.err)) EXPECT_EQ(line.rfind("tolvexapctl: ", 0), 0u) << line;
  }
  // The whole text is pinned once, to show that the hint on the second line carries the prefix as
  // well.
  EXPECT_EQ(Ctl({"set", "5"}).err, "tolvexapctl: VALUE is required\ntolvexapctl: Run with --help for more information.\n");
  EXPECT_EQ(CounterBytes(), before);

  // A --wait that is not a plain number of seconds within the bound, which
  // would have waited for ever or overflowed its milliseconds.
  for (const char* wait : {"nan", "NaN", "inf", "-1", "3601", "1e10", "1e-3", "0x10", "", " 5", "99999999999"}) {
    // The command is a set that would turn counter 5 from 42 into 1, so a wait that got accepted
    // would also show in the file comparison after the loop.
    const CtlRun run = Ctl({"--wait", wait, "set", "5", "1"});
    EXPECT_EQ(run.status, 2) << wait << "\n" << Describe(run);
    EXPECT_EQ(run.err.rfind("tolvexapctl: --wait: \"" + std::string(wait) +
                                "\" is not a number of seconds from 0 to 3600, as 10 or 0.5\n",
                            0),
              0u)
        << Describe(run);
  }
  EXPECT_EQ(CounterBytes(), before);
  // Both bounds are allowed, and a digit may be lacking on one side of the point. A get is used
  // because these runs succeed and the file must stay as it is.
  for (const char* wait : {"0", "0.5", "3600", ".25", "2."}) {
    const CtlRun run = Ctl({"--wait", wait, "get", "5"});
    EXPECT_EQ(run.status, 0) << wait << "\n" << Describe(run);
  }

  // A file that cannot be found has a status of its own, 66, apart from the 65 for a file whose
  // content is refused.
  const CtlRun missing = Ctl({"import", (scratch_.Path() / "absent.csv").string()});
  EXPECT_EQ(missing.status, 66) << Describe(missing);
  EXPECT_EQ(missing.ErrorLines(), 1u) << Describe(missing);
}

TEST_F(CtlCountersTest, GetListExportAndImportRoundTrip) {
  // One ordinary value, the largest value and, next, an odd slot: enough to see how the commands
  // print each without a long listing.
  Bytes planted = PlantedFile({{3, 42}, {200, 999999999}});
  PutSlotText(planted, 7, std::string("  17\0", 5));  // odd, read as 17
  PlantCounterFile(planted);

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // get answers in the order of its arguments and prints zeros, as for counter 0 in the first row.
  // list goes by counter number and leaves zeros out, so three of the 256 appear.
  const Case cases[] = {
      {{"get", "3", "7", "200", "0"}, "  3  42\n  7  17\n200  999999999\n  0  0\n"},
      {{"get", "--format", "csv", "7", "3"}, "counter,value\n7,17\n3,42\n"},
      {{"get", "--format", "json", "3"}, "[\n  {\"counter\": 3, \"value\": 42}\n]\n"},
      {{"list"}, "  3  42\n  7  17\n200  999999999\n"},
      {{"list", "--format", "csv"}, "counter,value\n3,42\n7,17\n200,999999999\n"},
      {{"list", "--format", "json"},
       "[\n  {\"counter\": 3, \"value\": 42},\n  {\"counter\": 7, \"value\": 17},\n  {\"counter\": 200, \"value\": "
       "999999999}\n]\n"},
  };
  for (const Case& c : cases) {
    const CtlRun run = Ctl(c.args);
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, "");
  }
  // With --all the zeros are listed too, one line per slot.
  const CtlRun all = Ctl({"list", "--all"});
  EXPECT_EQ(Lines(all.out).size(), kSlots);
  // Reading writes nothing.
  EXPECT_EQ(CounterBytes(), planted);

  // The values as the tool should read them. Slot 7 is 17 here although its text is odd, so the
  // export must carry the value and not the text.
  std::array<std::int64_t, kSlots> expected{};
  expected[3] = 42;
  expected[7] = 17;
  expected[200] = 999999999;
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    // Planted again for each format, because the round before left the slots in standard form and
    // the odd slot 7 would no longer be tested.
    PlantCounterFile(planted);
    const CtlRun exported = Ctl({"export", "--format", format});
    ASSERT_EQ(exported.status, 0) << Describe(exported);
    EXPECT_EQ(exported.out, std::string(format) == "csv" ? CsvOf(expected) : JsonOf(expected));

    // Every counter somewhere else, then the export back.
    const CtlRun scrambled = Ctl({"import", ImportFile("other.csv", CsvOf(Sequence(1000))).string()});
    ASSERT_EQ(scrambled.status, 0) << Describe(scrambled);
    // Sequence(1000) gives counter n the value 1000 + n, which no slot held before, so all 256 are
    // reported as changed.
    EXPECT_EQ(ChangesIn(scrambled.out).size(), kSlots);
    // The CSV from a file, the JSON piped in as "-".
    CtlOptions piped;
    // The export's own output becomes the standard input of the import, with no file in between.
    piped.input = exported.out;
    const CtlRun restored =
        std::string(format) == "csv"
            ? Ctl({"import", ImportFile(std::string("backup.") + format, exported.out).string()})
            : Ctl({"import", "-"}, piped);
    ASSERT_EQ(restored.status, 0) << Describe(restored);
    const std::map<std::size_t, Change> changes = ChangesIn(restored.out);
    // The restore changes all slots again: the scrambled values run from 1000 to 1255, and the
    // wanted ones are 0, 17, 42 and 999999999.
    EXPECT_EQ(changes.size(), kSlots);
    // Counter 3 shows both ends of the change: 1000 + 3 from the scrambling, then the exported 42.
    EXPECT_EQ(changes.at(3).was, 1003);
    EXPECT_EQ(changes.at(3).now, 42);
    EXPECT_NE(restored.out.find(": 256 counters, 256 changed"), std::string::npos) << restored.out;

    // Every slot in standard form with its value, bytes 10..15 as planted.
    const Bytes after = CounterBytes();
    ASSERT_EQ(after.size(), kFileBytes);
    // Zero counters are checked as "000000000" and a NUL, not as ten NULs: the import writes
    // digits into all slots, and slot 7 loses its odd form on the way.
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      EXPECT_EQ(after.substr(slot * kSlotBytes, 10), Stored(expected[slot])) << "slot " << slot;
    }
    EXPECT_EQ(Tails(after), Tails(planted));
  }
}

// set and reset change the slot's first ten bytes and nothing else of the
// file; a missing file is made, every other counter 0.
// Standard output that takes nothing (a full disk): every command that
// prints fails with 74 and one line saying so, whatever it prints.
TEST_F(CtlCountersTest, OutputThatCannotBeWrittenEndsWith74) {
  PlantCounterFile(PlantedFile({{5, 42}}));
  CtlOptions full;
  // The tool's path and arguments are appended after these words, so the shell receives the path
  // as $0 and the arguments as $@. exec replaces the shell with the tool, so the status seen is
  // the tool's. Only standard output is redirected; writes to /dev/full fail as on a full disk,
  // while standard error is still collected.
  full.under = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
  // Commands that read, edit and report in several formats, since a failed write has to be noticed
  // whichever of them produced the text.
  const std::vector<std::vector<std::string>> commands = {
      {"get", "5"},        {"list", "--format", "json"}, {"export"}, {"check"}, {"repair", "--yes"},
      {"set", "5", "43"}, {"spool", "status", "--format", "json"},
  };
  for (const std::vector<std::string>& command : commands) {
    const CtlRun run = Ctl(command, full);
    EXPECT_EQ(run.status, 74) << ::testing::PrintToString(command) << "\n" << Describe(run);
    // Compared whole, so a second message or a different cause would fail the test.
    EXPECT_EQ(run.err, "tolvexapctl: standard output: write failed: No space left on device\n")
        << ::testing::PrintToString(command);
  }
}

TEST_F(CtlCountersTest, SetAndResetWriteOnlyTheSlotsTenBytes) {
  Bytes before = PlantedFile({{5, 1234}});
  // Fills the count bytes of all slots but 5 with letters from A to W. No slot is then blank, so a
  // write in a wrong place cannot hide among NULs. Letters hold no number, which is why setting
  // counter 200 below reports a change from 0.
  for (std::size_t i = 0; i < kFileBytes; ++i) {
    if (i % kSlotBytes < 10 && i / kSlotBytes != 5) before[i] = static_cast<char>('A' + i % 23);
  }
  PlantCounterFile(before);
  CtlRun run = Ctl({"set", "200", "77"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out, "counter 200: 0 -> 77\n");
  // The expected image is carried along through the edits, so each later comparison also proves
  // that the earlier edits are still in place.
  Bytes expected = before;
  PutSlotText(expected, 200, Stored(77));
  EXPECT_EQ(CounterBytes(), expected);

  run = Ctl({"reset", "5"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out, "counter 5: 1234 -> 0\n");
  // A reset leaves nine zeros and a NUL, the same bytes as a set to 0, and does not return the
  // slot to ten NULs.
  PutSlotText(expected, 5, Stored(0));
  EXPECT_EQ(CounterBytes(), expected);

  run = Ctl({"set", "255", "999999999"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  PutSlotText(expected, 255, Stored(999999999));
  EXPECT_EQ(CounterBytes(), expected);

  // From here on the file does not exist, and the set has to create it at full size.
  fs::remove(dir_ / "cntfile");
  run = Ctl({"set", "9", "123"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  // Only the first line of output is compared, which leaves room for the tool to say more when it
  // makes the file.
  EXPECT_EQ(Lines(run.out).at(0), "counter 9: 0 -> 123");
  // In a new file the other slots are 16 NULs each: untouched, not written out as zeros in digits.
  Bytes fresh(kFileBytes, '\0');
  PutSlotText(fresh, 9, Stored(123));
  EXPECT_EQ(CounterBytes(), fresh);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "cntfile").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // And a server counts on from there.
  StartServer();
  // The hit counts before it answers, so 123 gives 124. This shows the server reads the slot the
  // tool wrote into a file the tool made.
  EXPECT_EQ(Get("/text?9").body, "000000124");
}

TEST_F(CtlCountersTest, CheckAndRepairAPlantedOddSlot) {
  // Slots 1 and 2 are in standard form, the second at the largest value, and must not be reported.
  Bytes planted = PlantedFile({{1, 5}, {2, 999999999}});
  PutSlotText(planted, 10, std::string("42\0", 3));
  PutSlotText(planted, 11, std::string("   7\0", 5));
  PutSlotText(planted, 12, std::string("garbage\0", 8));
  // Ten digits leave no room for the NUL in byte 9, and the value is also above the maximum: two
  // oddities in one slot.
  PutSlotText(planted, 13, std::string("1500000000", 10));
  PutSlotText(planted, 14, std::string("-3\0", 3));
  // Here the planted tail is overwritten as well. A repair rewrites the first ten bytes only, so
  // "000042" remains in bytes 10 to 15 and the expected image, copied from this one, keeps it.
  PutSlotText(planted, 15, "0000000000000042");  // all 16 bytes: no NUL at all
  PlantCounterFile(planted);

  CtlRun check = Ctl({"check"});
  // Status 1 means that check worked and found something; failures to read or to get the lock have
  // other statuses.
  EXPECT_EQ(check.status, 1) << Describe(check);
  // The totals follow from the planting: 256 slots less six bad ones are 250 standard, and taking
  // off the counted slots 1 and 2 leaves 248 never counted. Slot 12 is the unreadable one, the
  // other five are odd. The line for slot 13 is cut short because the quoted text runs on into the
  // planted tail.
  const std::vector<std::string> expected_lines = {
      "slot 10: odd: \"42\": not nine digits and a NUL, read as 42",
      "slot 11: odd: \"   7\": not nine digits and a NUL, read as 7",
      "slot 12: unreadable: \"garbage\": no number at its start, read as 0",
      "slot 13: odd: \"1500000000",
      "slot 14: odd: \"-3\": negative, read as 0",
      "slot 15: odd: \"0000000000000042\": not nine digits and a NUL, read as 42",
      "slots: 250 standard (248 never counted), 5 odd, 1 unreadable",
  };
  for (const std::string& line : expected_lines)
    EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;
  EXPECT_NE(check.out.find("above 999999999, read as 999999999"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("slot 1:"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("lock file " + (dir_ / kExclusiveLockName).string() + ": not made yet"), std::string::npos)
      << check.out;
  EXPECT_EQ(CounterBytes(), planted);

  // Not a terminal and no --yes: shown, declined, nothing written.
  CtlRun repair = Ctl({"repair"});
  // Standard input is a file in this run, so nobody can answer a question. The proposed changes
  // are printed all the same, and the status says that work is left.
  EXPECT_EQ(repair.status, 1) << Describe(repair);
  EXPECT_NE(repair.out.find("slot 12: \"garbage\" (unreadable) -> \"000000000\""), std::string::npos) << repair.out;
  EXPECT_EQ(CounterBytes(), planted);

  // On a terminal, "n" writes nothing.
  const std::vector<std::string> on_terminal = {"--data-dir", dir_.string(), "repair"};
  CtlRun declined = testing::RunCtlOnTerminal(on_terminal, "[y/N] ", "n");
  EXPECT_EQ(declined.status, 1) << Describe(declined);
  EXPECT_NE(declined.out.find("nothing written"), std::string::npos) << declined.out;
  EXPECT_EQ(CounterBytes(), planted);

  // A repair keeps the value that was being read and changes the form alone: 1500000000 becomes
  // 999999999, and both "-3" and "garbage" become 0.
  Bytes expected = planted;
  PutSlotText(expected, 10, Stored(42));
  PutSlotText(expected, 11, Stored(7));
  PutSlotText(expected, 12, Stored(0));
  PutSlotText(expected, 13, Stored(999999999));
  PutSlotText(expected, 14, Stored(0));
  PutSlotText(expected, 15, Stored(42));
  CtlRun accepted = testing::RunCtlOnTerminal(on_terminal, "[y/N] ", "y");
  EXPECT_EQ(accepted.status, 0) << Describe(accepted);
  // Five odd slots and one unreadable one; the standard slots are not counted as rewritten.
  EXPECT_NE(accepted.out.find("6 slots rewritten"), std::string::npos) << accepted.out;
  EXPECT_EQ(CounterBytes(), expected);
  // The values the servers read are those they read before.
  StartServer();
  // Counter 15 was read as 42 and goes on to 43. Counter 13 sits at the maximum, and a hit leaves
  // it there without wrapping round.
  EXPECT_EQ(Get("/text?15").body, "000000043");
  EXPECT_EQ(Get("/text?13").body, "999999999");
  ASSERT_TRUE(StopServer());
  // The one byte-level effect of the two hits, since counter 13 did not move. The server is
  // stopped first, so nothing else writes before the comparison.
  PutSlotText(expected, 15, Stored(43));

  check = Ctl({"check"});
  EXPECT_EQ(check.status, 0) << Describe(check);
  EXPECT_NE(check.out.find("check: all standard"), std::string::npos) << check.out;
  // A repair of a standard file is a success that writes nothing, so it can be repeated without
  // harm to the counts.
  repair = Ctl({"repair", "--yes"});
  EXPECT_EQ(repair.status, 0) << Describe(repair);
  EXPECT_NE(repair.out.find("nothing to repair"), std::string::npos) << repair.out;
  EXPECT_EQ(CounterBytes(), expected);
}

TEST_F(CtlCountersTest, CheckAndRepairTheFilesSizeAndTheDirectorysModes) {
  // Short: cut inside slot 2, whose "00041" reads as 41.
  Bytes planted = PlantedFile({{0, 100}});
  // 37 bytes are slots 0 and 1 in full, 32 bytes, and five bytes of slot 2. The five digits put in
  // next fill exactly those, so the file stays at 37 bytes.
  planted.resize(37);
  PutSlotText(planted, 2, "00041");
  PlantCounterFile(planted);
  CtlRun check = Ctl({"check"});
  EXPECT_EQ(check.status, 1) << Describe(check);
  EXPECT_NE(check.out.find("37 bytes: short"), std::string::npos) << check.out;
  CtlRun repair = Ctl({"repair", "--yes"});
  ASSERT_EQ(repair.status, 0) << Describe(repair);
  Bytes expected(kFileBytes, '\0');
  // The whole slots survive with their tails. Slot 2 gets its value in full form, and all bytes
  // beyond the old end are NUL, the tail of slot 2 among them.
  expected.replace(0, 32, planted.substr(0, 32));
  PutSlotText(expected, 2, Stored(41));
  EXPECT_EQ(CounterBytes(), expected);
  EXPECT_EQ(Ctl({"check"}).status, 0);

  // Long: the bytes past the slots go, the slots stay.
  Bytes long_file = PlantedFile({{4, 4}});
  long_file += "trailing bytes nobody reads";
  PlantCounterFile(long_file);
  check = Ctl({"check"});
  EXPECT_EQ(check.status, 1) << Describe(check);
  EXPECT_NE(check.out.find("long; the 27 bytes past the 256 slots are never read"), std::string::npos) << check.out;
  ASSERT_EQ(Ctl({"repair", "--yes"}).status, 0);
  // The repair cuts at byte 4096; slot 4 and all tails must come through unchanged.
  EXPECT_EQ(CounterBytes(), long_file.substr(0, kFileBytes));

  // Missing is how a new directory starts: standard.
  fs::remove(dir_ / "cntfile");
  check = Ctl({"check"});
  EXPECT_EQ(check.status, 0) << Describe(check);
  EXPECT_NE(check.out.find("missing; every counter reads 0"), std::string::npos) << check.out;
  // check reports on a missing file without creating one.
  EXPECT_FALSE(fs::exists(dir_ / "cntfile"));

  // Nor is a link in the counter file's place, which the servers refuse.
  data_.Write("elsewhere", {'1', '2'});
  // The link is relative and resolves inside the same directory, so its target could be reached if
  // the tool followed it. check lists the link as a finding with status 1, while set, which needs
  // the file, fails with 74.
  ASSERT_EQ(::symlink("elsewhere", (dir_ / "cntfile").c_str()), 0);
  check = Ctl({"check"});
  EXPECT_EQ(check.status, 1) << Describe(check);
  EXPECT_NE(check.out.find("a symbolic link, which the servers do not follow"), std::string::npos) << check.out;
  const CtlRun refused = Ctl({"set", "1", "1"});
  EXPECT_EQ(refused.status, 74) << Describe(refused);
  EXPECT_NE(refused.err.find("is a symbolic link; not followed; nothing written"), std::string::npos) << refused.err;
  // The target still holds its two bytes, so nothing was written through the link.
  EXPECT_EQ(testing::ReadWholeFile(dir_ / "elsewhere"), "12");
  // Removes the link itself; the target stays for the hard link case.
  fs::remove(dir_ / "cntfile");

  // Nor another name of another file: written through, a root tool would
  // write that file.
  ASSERT_EQ(::link((dir_ / "elsewhere").c_str(), (dir_ / "cntfile").c_str()), 0);
  check = Ctl({"check"});
  // Unlike the symbolic link, this ends check with 74 and a message on standard error: the tool
  // will not use the file at all, so there is no report on its slots.
  EXPECT_EQ(check.status, 74) << Describe(check);
  EXPECT_NE(check.err.find("cntfile: has more than one hard link; not used"), std::string::npos) << check.err;
  const CtlRun linked = Ctl({"set", "1", "1"});
  EXPECT_EQ(linked.status, 74) << Describe(linked);
  EXPECT_NE(linked.err.find("has more than one hard link; not used; nothing written"), std::string::npos)
      << linked.err;
  // Both names share one file, so reading it under the other name would reveal any write.
  EXPECT_EQ(testing::ReadWholeFile(dir_ / "elsewhere"), "12");
  fs::remove(dir_ / "cntfile");
  fs::remove(dir_ / "elsewhere");

  // A directory others may write is not.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  // The counter file is gone by now, which counts as standard, so the directory's mode is what
  // turns the status to 1.
  check = Ctl({"check"});
  EXPECT_EQ(check.status, 1) << Describe(check);
  EXPECT_NE(check.out.find("mode 0777: writable by group or others"), std::string::npos) << check.out;
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
}

// Modes more open than the packages' (0640 files, a 0750 directory) are
// findings; as open as those, or closer, is standard.
TEST_F(CtlCountersTest, CheckFindsModesMoreOpenThanThePackagesOnes) {
  struct Case {
    const char* name;  // "" for the directory itself
    mode_t mode;
    bool finding;
  };
  // The comparison goes by permission bits, not by size. 0604 is a smaller number than 0640, yet
  // it lets others read, which 0640 does not. 0700 gives nothing to the group or others but adds
  // execute for the owner. In the same way 0711 is a finding for the directory although it is
  // below 0750.
  const Case cases[] = {
      {"cntfile", 0755, true},      {"cntfile", 0644, true},     {"cntfile", 0640, false},
      {"cntfile", 0600, false},     {"a_202612.log", 0604, true}, {"a_202612.log", 0700, true},
      {"a_202612.log", 0640, false}, {kExclusiveLockName, 0644, true}, {kExclusiveLockName, 0600, false},
      {"", 0755, true},            {"", 0711, true},
      {"", 0750, false},            {"", 0700, false},
  };
  PlantCounterFile(PlantedFile({{1, 5}}));
  // An empty log is enough, since the file's mode is what is looked at here.
  data_.Write("a_202612.log", {});
  ::chmod((dir_ / "a_202612.log").c_str(), 0600);
  for (const Case& c : cases) {
    // The rows for the lock file need it to exist, or the chmod below fails. Nothing is planted
    // for it, so it has to come from the check runs of earlier rows, and those rows must not be
    // moved to the front.
    const fs::path path = *c.name ? dir_ / c.name : dir_;
    SCOPED_TRACE(path.string() + " " + std::to_string(c.mode));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const CtlRun check = Ctl({"check"});
    // All other modes are strict at this point, so the status reflects the one mode this case
    // loosened.
    EXPECT_EQ(check.status, c.finding ? 1 : 0) << Describe(check);
    // The finding names the file it is about, and the mode it should not pass.
    const std::string said = path.string() + ": owner ";
    const std::string loose = std::string(": mode more open than ") + (*c.name ? "0640" : "0750");
    // Path and limit must stand on the same line, or a finding about another file could pass for
    // this one. The text ": owner " after the path also keeps the directory's own line apart from
    // lines on files inside it.
    bool named = false;
    std::istringstream lines(check.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(said) != std::string::npos && line.find(loose) != std::string::npos) named = true;
    }
    EXPECT_EQ(named, c.finding) << check.out;
    // Tightened again before the next case, so that findings do not add up.
    ASSERT_EQ(::chmod(path.c_str(), *c.name ? 0600 : 0700), 0);
  }
}

// The lock taken by another process for longer than --wait: exit status 75
// and nothing written; check says who holds it.
TEST_F(CtlCountersTest, LockHeldLongerThanTheWaitLeavesEverythingAlone) {
  const Bytes before = PlantedFile({{5, 42}});
  PlantCounterFile(before);
  const fs::path import = ImportFile("all.csv", CsvOf(Sequence(7)));
  ForkedChild holder([](const testing::ChildChannel& channel) {
    // Taken in a separate process, so that the tool meets a live holder other than itself and
    // check has a process number to report.
    TExclusiveLock lock(kExclusiveLockName, 20000);
    if (!lock.Lock()) return 1;
    // Sent once the lock is held. The parent waits for it before the first command; without that,
    // a command could get the lock first and succeed.
    channel.TellParent();
    channel.WaitForParent(120000);
    return 0;
  });
  // Fails also when the child could not take the lock, since it then ends without sending
  // anything.
  ASSERT_TRUE(holder.WaitForChild());

  // get and export are on the list as well: reading takes the lock too, so a busy lock stops them
  // just as it stops edits.
  const std::vector<std::vector<std::string>> commands = {
      {"set", "5", "1"}, {"reset", "5"}, {"import", import.string()}, {"get", "5"}, {"export"}, {"repair", "--yes"}};
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> args = {"--wait", "0.3"};
    args.insert(args.end(), command.begin(), command.end());
    const CtlRun run = Ctl(args);
    EXPECT_EQ(run.status, 75) << Describe(run);
    EXPECT_EQ(run.ErrorLines(), 1u) << Describe(run);
    EXPECT_NE(run.err.find("not obtained within 0.3 s (--wait)"), std::string::npos) << Describe(run);
    // Planted slots other than the edited one are compared too, so an import that had begun before
    // giving up would be caught.
    EXPECT_EQ(CounterBytes(), before) << ::testing::PrintToString(command);
  }
  const CtlRun check = Ctl({"--wait", "0.3", "check"});
  EXPECT_EQ(check.status, 75) << Describe(check);
  // check gives up with the same status as the others but still prints what it learned, and the
  // process number must be that of the child forked above.
  EXPECT_NE(check.out.find("held by process " + std::to_string(holder.Pid()) + " ("), std::string::npos) << check.out;

  // Lets the child return, which destroys its lock object and releases the lock. The last set then
  // shows that the short wait was not itself the cause of the failures.
  holder.TellChild();
  EXPECT_EQ(holder.Wait(), 0);
  const CtlRun set = Ctl({"--wait", "0.3", "set", "5", "1"});
  EXPECT_EQ(set.status, 0) << Describe(set);
}

TEST_F(CtlCountersTest, CheckSeesAnAbandonedLockAndTheNextTakerRepairsIt) {
  PlantCounterFile(PlantedFile({{5, 42}}));
  ForkedChild dies_holding([](const testing::ChildChannel&) {
    // The child leaves through _exit, which runs no destructors, so the lock is still held when
    // the process ends. A normal return would release it and leave nothing abandoned.
    TExclusiveLock lock(kExclusiveLockName, 20000);
    if (!lock.Lock()) return 1;
    ::_exit(0);
  });
  // Status 0 proves that the child got the lock before it died; it returns 1 otherwise.
  ASSERT_EQ(dies_holding.Wait(), 0);

  // The first check is itself the next taker. It reports the state it found, hence status 1, and
  // by taking the lock over it brings it back in order, so the second check finds it free.
  const CtlRun first = Ctl({"check"});
  EXPECT_EQ(first.status, 1) << Describe(first);
  EXPECT_NE(first.out.find(": abandoned: its holder died holding it"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("taken over from a holder that died holding it"), std::string::npos) << first.err;
  const CtlRun second = Ctl({"check"});
  EXPECT_EQ(second.status, 0) << Describe(second);
  EXPECT_NE(second.out.find(": free: standard"), std::string::npos) << second.out;
}

// Every read of the counter file failing (EIO injected with strace): the
// tool writes nothing and says why in one line.
TEST_F(CtlCountersTest, AReadErrorWritesNothing) {
  // Skipped, not failed, where the tool for injecting errors is absent.
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const Bytes before = PlantedFile({{5, 42}});
  PlantCounterFile(before);
  CtlOptions failing_reads;
  // The injection is limited to pread64 on the counter file, so other reads of the program go on
  // working. The trace goes to /dev/null, because on standard error it would upset the count of
  // lines. Leak detection is turned off for the traced program, as LeakSanitizer does not work
  // under ptrace.
  failing_reads.under = {"/usr/bin/strace",
                         "-f",
                         "-o",
                         "/dev/null",
                         "-E",
                         "ASAN_OPTIONS=detect_leaks=0",
                         "-P",
                         (dir_ / "cntfile").string(),
                         "-e",
                         "trace=pread64",
                         "-e",
                         "inject=pread64:error=EIO"};
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"set", "5", "1"}, {"reset", "5"}, {"get", "5"}, {"check"}}) {
    std::vector<std::string> args = {"--data-dir", dir_.string()};
    args.insert(args.end(), command.begin(), command.end());
    const CtlRun run = RunCtl(args, failing_reads);
    EXPECT_EQ(run.status, 74) << Describe(run);
    EXPECT_EQ(run.ErrorLines(), 1u) << Describe(run);
    // The same message serves reading and editing commands. An edit must stop here: going on after
    // a failed read would mean writing over a value it does not know.
    EXPECT_NE(run.err.find("read failed; nothing written: Input/output error"), std::string::npos) << Describe(run);
    EXPECT_EQ(CounterBytes(), before) << ::testing::PrintToString(command);
  }
}

// ---------------------------------------------------------------------------
// Edits while others count.

// Clients of a server, hitting their counters in turn as fast as answers
// come, until stopped, or a count or time bound is reached.
class HttpHitters {
 public:
  HttpHitters(std::uint16_t port, std::vector<std::size_t> counters, int clients) {
    // All entries exist before the first thread starts. Each thread then keeps a reference to its
    // own entry, so the vector must not be resized while they run.
    answers_.resize(static_cast<std::size_t>(clients));
    for (int client = 0; client < clients; ++client) {
      threads_.emplace_back(
          [this, port, counters, client] { Hit(port, counters, answers_[static_cast<std::size_t>(client)]); });
    }
  }
  // Needed for a test that leaves its block early through a failed assertion: destroying a thread
  // that was not joined would end the whole program.
  ~HttpHitters() { Stop(); }

  // May be called twice, by the test and again by the destructor; the second call finds nothing to
  // join. A client finishes the request it is in, so an answer that has come back is still
  // recorded.
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Call after Stop: the clients append to these lists without a lock. Values are added client by
  // client, so the merged list for a counter is not in rising order.
  void AddTo(Answers& all) const {
    for (const Answers& answers : answers_) {
      for (const auto& [counter, values] : answers)
        all[counter].insert(all[counter].end(), values.begin(), values.end());
    }
  }
  // Counts clients that gave up, at most one failure each, not failed requests.
  int Failures() const { return failures_; }

 private:
  // A bound on each client's hits, beside the time limit, so the answer lists cannot grow without
  // end if Stop comes late.
  static constexpr int kMaxHits = 200000;

  void Hit(std::uint16_t port, const std::vector<std::size_t>& counters, Answers& answers) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // One connection object serves all of a client's requests, so hits follow each other without a
    // new client being set up.
    HttpConnection connection(port, 30s);
    for (int i = 0; i < kMaxHits && !stop_ && std::chrono::steady_clock::now() < deadline; ++i) {
      // Round robin: with three counters, the hits i = 0, 1, 2, 3 go to the first, second, third
      // and first again, so all get about the same load.
      const std::size_t counter = counters[static_cast<std::size_t>(i) % counters.size()];
      const testing::HttpResponse response = connection.Get("/text?" + std::to_string(counter));
      // The client ends at the first bad answer. It cannot tell whether that hit was counted, so
      // the accounting is void anyway and Failures makes the test say so.
      if (response.status != 200 || !testing::IsNineDigits(response.body)) {
        ++failures_;
        return;
      }
      answers[counter].push_back(std::atoll(response.body.c_str()));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::vector<Answers> answers_;  // one per client, sized before any thread starts
  std::vector<std::thread> threads_;
};

// Hits from forked processes through UpdateCounter, as a host makes them.
struct ForkedHits {
  static constexpr int kProcesses = 2;
  // Fixes the size of the answer arrays, since shared memory cannot hold growing vectors. A
  // process stops when a counter's row is full.
  static constexpr int kMax = 60000;  // per process and counter
  // Set by the parent and polled by the children, across process borders, which is why the three
  // flags are atomic. The arrays below are not: each child writes its own row, and the parent
  // reads after the children have ended.
  std::atomic<int> go{0};
  std::atomic<int> stop{0};
  std::atomic<int> failures{0};
  // How many answers are filled in, by process and by position in kHitCounters, not by counter
  // number.
  int counts[kProcesses][3];
  // 32 bits are enough for a count, whose maximum of 999999999 is below 2147483647.
  std::int32_t answers[kProcesses][3][kMax];
};

void HitThroughUpdateCounter(ForkedHits& shared, int process) {
  while (shared.go.load() == 0) std::this_thread::sleep_for(1ms);
  // The time limit starts when counting does, so a slow start of the server does not use it up.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (int i = 0; shared.stop.load() == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    const int which = i % 3;
    int& count = shared.counts[process][which];
    // Leaves before the hit is made: a hit without room to record its answer would look like a
    // lost or foreign count later.
    if (count == ForkedHits::kMax) break;
    // A new lock object for each hit, handed to UpdateCounter and destroyed at the end of the
    // turn, so that the tool and the server get their chance in between.
    TExclusiveLock lock;
    const std::string text =
        UpdateCounter(lock, true, static_cast<std::int32_t>(kHitCounters[static_cast<std::size_t>(which)]));
    // The returned text is the count this hit produced. It is stored first and counted second, so
    // the number of entries matches the answers written.
    shared.answers[process][which][count++] = static_cast<std::int32_t>(std::atol(text.c_str()));
  }
}

// The Done-when test: while a server's clients and two more processes hit
// three counters as fast as they can, rounds of set, reset and import run
// on the same file. Every hit is accounted for exactly between the edits,
// no edit is undone, the quiet counters hold the last import, and bytes
// 10..15 of every slot are as planted.
TEST_F(CtlCountersTest, EditsWhileProcessesCountLoseNothing) {
  // The same values go into the file and into EditRounds, whose accounting starts from them; the
  // two must agree or the first span comes out wrong.
  const std::map<std::size_t, std::int64_t> initial = {{kSetCounter, 5}, {kImportCounter, 1000}};
  const Bytes planted = PlantedFile(initial);
  PlantCounterFile(planted);

  // Must exist before the forks, so that the children and this process see the same memory.
  SharedMemory<ForkedHits> shared;
  std::vector<std::unique_ptr<ForkedChild>> processes;
  for (int process = 0; process < ForkedHits::kProcesses; ++process) {
    // Forked before the server is started and before this process has hitter threads, since a fork
    // copies only the calling thread. The children idle until `go` is set. The index is captured
    // by value because the loop variable changes.
    processes.push_back(std::make_unique<ForkedChild>([&shared, process](const testing::ChildChannel&) {
      HitThroughUpdateCounter(*shared, process);
      return 0;
    }));
  }
  StartServer();
  EditRounds rounds({"--data-dir", dir_.string()}, scratch_.Path(), initial);
  {
    // Four HTTP clients and the two forked processes now compete with the tool for the same lock
    // and file.
    HttpHitters hitters(Port(), kHitCounters, 4);
    shared->go = 1;
    // Let the hitting get going before the first edit.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rounds.Run(20));
    // Both kinds of hitters are told to stop once the edits are over; what they count after the
    // last edit falls into the final span.
    shared->stop = 1;
    hitters.Stop();
    EXPECT_EQ(hitters.Failures(), 0);
    Answers answers;
    hitters.AddTo(answers);
    // The shared arrays may be read only after this: until a child has ended, it can still add an
    // answer.
    for (auto& process : processes) EXPECT_EQ(process->Wait(), 0);
    for (int process = 0; process < ForkedHits::kProcesses; ++process) {
      for (int which = 0; which < 3; ++which) {
        std::vector<std::int64_t>& into = answers[kHitCounters[static_cast<std::size_t>(which)]];
        // Copies just the filled part of the row; entries past the count are not answers.
        into.insert(into.end(), shared->answers[process][which],
                    shared->answers[process][which] + shared->counts[process][which]);
      }
    }
    // The file is read after the server is gone, so the final values belong to the same set of
    // hits as the answers collected.
    ASSERT_TRUE(StopServer());

    const Bytes after = CounterBytes();
    ASSERT_EQ(after.size(), kFileBytes);
    EXPECT_EQ(Tails(after), Tails(planted)) << "bytes 10..15 of a slot changed";
    for (const std::size_t counter : kHitCounters) {
      // The history knows the edits and what they replaced; the value left in the file closes its
      // last span. Accounted then compares the spans with the answers the hitters were given.
      History& history = rounds.Of(counter);
      history.final_value = StandardValue(after, counter);
      // Hits landed in the spans between the edits, not only at the end.
      EXPECT_GT(answers[counter].size(), 100u) << "counter " << counter;
      EXPECT_TRUE(Accounted(history, answers[counter])) << "counter " << counter;
    }
    // The slots skipped here are the ones the rounds edit while hits come in, and they were
    // checked above through their histories. All others were written by the imports alone.
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      if (slot == kSetCounter || slot == kResetCounter || slot == kImportCounter) continue;
      EXPECT_EQ(StandardValue(after, slot), rounds.LastImport()[slot]) << "slot " << slot;
    }
  }
}

// ---------------------------------------------------------------------------
// Another user's directory.

using OtherUser = testing::SecondUserIds;

// Moves the tests to a directory owned by a second user, while the tool is run by this process or
// by yet another user. It depends on dir_ being redirected in SetUp, so that Ctl and CounterBytes
// follow.
class CtlOtherUserTest : public CtlCountersTest {
 protected:
  void SetUp() override {
    std::string why;
    user_ = testing::SecondUser(why, "it runs the tool as root on another user's directory");
    // The skip also returns from SetUp, so the code below can rely on user_ being set.
    if (!user_) GTEST_SKIP() << why;
    // The other user passes through the test's directory to its own below.
    ASSERT_EQ(::chmod(data_.Path().c_str(), 0755), 0);
    // A directory of its own below the test's, so that handing it over does not change who owns
    // the test's directory.
    owned_ = data_.Path() / "owned";
    fs::create_directory(owned_);
    // Ownership is passed on while the directory is still empty, so a file found in it later with
    // another owner was made that way.
    ASSERT_EQ(::chown(owned_.c_str(), user_->uid, user_->gid), 0);
    ASSERT_EQ(::chmod(owned_.c_str(), 0700), 0);
    dir_ = owned_;
  }

  ::testing::AssertionResult AllFilesAreTheOwners() const {
    // The number goes into the success text and shows whether there was anything to look at.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(owned_)) {
      struct stat info {};
      ::lstat(entry.path().c_str(), &info);
      ++files;
      // lstat looks at an entry itself, not at what a link points to. Group as well as user must
      // match, since a file made by root would differ in both.
      if (info.st_uid != user_->uid || info.st_gid != user_->gid) {
        return ::testing::AssertionFailure() << entry.path() << " belongs to " << info.st_uid << ":" << info.st_gid;
      }
    }
    return ::testing::AssertionSuccess() << files << " files";
  }

  std::optional<OtherUser> user_;
  fs::path owned_;
};

// Root runs the tool on the directory of the user whose server counts in
// it: the totals stay exact and every file stays the owner's, also those
// the tool made (the counter file and the lock file here).
TEST_F(CtlOtherUserTest, RootEditsWhileTheOwnersServerCounts) {
  // Root's set makes the counter file and the lock file.
  const CtlRun first = Ctl({"set", std::to_string(kSetCounter), "5"});
  // The directory was empty, so this run created both files, and the ownership check that follows
  // tests exactly those.
  ASSERT_EQ(first.status, 0) << Describe(first);
  EXPECT_TRUE(fs::exists(owned_ / kExclusiveLockName));
  EXPECT_TRUE(AllFilesAreTheOwners());

  testing::ServerProcessOptions as_owner;
  // The server runs with the owner's rights alone. If root's tool had left a file in root's name,
  // the server could not go on counting in it.
  as_owner.run_as = testing::RunAs{user_->uid, user_->gid};
  StartServer({"--data-dir", owned_.string()}, as_owner);
  // The starting value 5 is the one root has just set; counters not named start at 0 in the fresh
  // file.
  EditRounds rounds({"--data-dir", owned_.string()}, scratch_.Path(), {{kSetCounter, 5}});
  {
    HttpHitters hitters(Port(), kHitCounters, 4);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rounds.Run(10));
    // Run while the hits are still coming in: live counting and files made by root must not show
    // up as findings.
    const CtlRun check = Ctl({"check"});
    EXPECT_EQ(check.status, 0) << Describe(check);
    hitters.Stop();
    EXPECT_EQ(hitters.Failures(), 0);
    Answers answers;
    hitters.AddTo(answers);
    // Stopped before the file is read, for the same reason as in the test above; here the HTTP
    // clients are the only hitters.
    ASSERT_TRUE(StopServer());

    const Bytes after = CounterBytes();
    ASSERT_EQ(after.size(), kFileBytes);
    for (const std::size_t counter : kHitCounters) {
      History& history = rounds.Of(counter);
      history.final_value = StandardValue(after, counter);
      EXPECT_TRUE(Accounted(history, answers[counter])) << "counter " << counter;
    }
  }
  // Asked again after the rounds, because the sets, resets and imports that root ran meanwhile
  // could also have left a file of root's.
  EXPECT_TRUE(AllFilesAreTheOwners());
}

// Anyone else is told whose directory it is and how to run as that user,
// and nothing is made.
TEST_F(CtlOtherUserTest, ANonOwnerIsToldWhoMayAndNothingIsMade) {
  // Neither root nor the directory's owner, which is the third case beside the two covered above.
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  // Others may now enter and list the directory, so the refusal has to rest on who owns it and not
  // on a path that cannot be reached.
  ASSERT_EQ(::chmod(owned_.c_str(), 0755), 0);
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"get", "5"}, {"set", "5", "1"}, {"check"}, {"export"}, {"stats"}}) {
    std::vector<std::string> args = {"--data-dir", owned_.string()};
    args.insert(args.end(), command.begin(), command.end());
    CtlOptions as_nobody;
    // Set on each run of the tool alone; the test itself keeps its own rights and can still
    // inspect the directory.
    as_nobody.as = CtlUser{kNobody, kNogroup};
    const CtlRun run = RunCtl(args, as_nobody);
    // Reading commands are refused as well as set, all with the same status.
    EXPECT_EQ(run.status, 77) << Describe(run);
    EXPECT_EQ(run.ErrorLines(), 1u) << Describe(run);
    EXPECT_NE(run.err.find("belongs to tolvexap-test"), std::string::npos) << run.err;
    // The suggested command must be complete: the owner's name, the tool's path, the directory and
    // the subcommand that was tried. The owner's name is written out here, so it has to match the
    // account the fixture uses.
    EXPECT_NE(run.err.find("runuser -u tolvexap-test -- " + testing::CtlBinary() + " --data-dir " + owned_.string() +
                           " " + command[0]),
              std::string::npos)
        << run.err;
  }
  // Not even a lock file may appear: one made by a stranger could get in the way of the owner's
  // server.
  EXPECT_TRUE(fs::is_empty(owned_));
}

}  // namespace
}  // namespace tolvexap
