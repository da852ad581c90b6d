#include "ctl/counter_check.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ctl/counter_access.h"
#include "ctl/slot_form.h"
#include "ctl/store_access.h"
#include "counter/counterfile.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"

namespace tolvexap::ctl {
namespace {

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The report: one line per thing looked at, and how many were not standard.
class Report {
 public:
  void Standard(const std::string& line) { text_ += line + ": standard\n"; }
  void Finding(const std::string& line) {
    text_ += line + "\n";
    ++findings_;
  }
  void Line(const std::string& line) { text_ += line + "\n"; }
  void Flush() {
    std::fputs(text_.c_str(), stdout);
    std::fflush(stdout);
    text_.clear();
  }
  int Findings() const { return findings_; }

 private:
  std::string text_;
  int findings_ = 0;
};

// What a data file should be: a regular file of the directory's owner that
// nobody else may write. nullptr when it is.
std::string DataFileProblem(const struct stat& file, const struct stat& directory) {
  if (S_ISLNK(file.st_mode)) return "a symbolic link, which the servers do not follow";
  if (!S_ISREG(file.st_mode)) return "not a regular file, which the servers do not use";
  if (file.st_uid != directory.st_uid) {
    return "owned by " + UserText(file.st_uid) +
           ", not by the directory's owner: its servers may not be able to use it";
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return {};
}

std::string FileFacts(const struct stat& file) {
  return "owner " + UserText(file.st_uid) + ", mode " + Octal(file.st_mode);
}

void CheckDirectory(const DataDirInfo& dir, Report& report) {
  const std::string line = "data directory " + dir.path + ": owner " + UserText(dir.info.st_uid) + ", group " +
                           GroupText(dir.info.st_gid) + ", mode " + Octal(dir.info.st_mode);
  if ((dir.info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    report.Finding(line + ": writable by group or others, who could replace its files or make the lock file first");
  } else {
    report.Standard(line);
  }
}

// A field of /proc/ID/status, empty when there is none.
std::string StatusField(long id, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(id) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", field.size() + 1);
      if (value == std::string::npos) return {};
      return line.substr(value, line.find_first_of(" \t", value) - value);
    }
  }
  return {};
}

std::string HolderText(long thread) {
  const std::string process = StatusField(thread, "Tgid");
  if (process.empty()) {
    return "thread " + std::to_string(thread) +
           ", which this system does not show (another PID namespace, or a holder from before a restart)";
  }
  const long pid = std::atol(process.c_str());
  std::string text = "process " + process + " (" + StatusField(pid, "Name");
  const std::string uid = StatusField(pid, "Uid");
  if (!uid.empty()) text += ", user " + UserText(static_cast<uid_t>(std::atol(uid.c_str())));
  text += ")";
  if (pid != thread) text += ", thread " + std::to_string(thread);
  return text;
}

// The lock as it is before this check takes it. True when the counter file
// can be read under it.
bool CheckLock(Report& report) {
  const std::string line = "lock file " + LockFilePath(kExclusiveLockName) + ": ";
  const TLockPeek peek = PeekLock(kExclusiveLockName);
  switch (peek.state) {
    case TLockPeek::State::kNoFile:
      report.Standard(line + "not made yet; the first server or tool to count makes it");
      return true;
    case TLockPeek::State::kFree:
      report.Standard(line + "free");
      return true;
    case TLockPeek::State::kHeld:
      report.Standard(line + "held by " + HolderText(peek.holder_thread) + " as this check looked");
      return true;
    case TLockPeek::State::kAbandoned:
      report.Finding(line +
                     "abandoned: its holder died holding it, and its update may be lost; the next taker (this "
                     "check) repairs the lock");
      return true;
    case TLockPeek::State::kUnrecoverable:
      report.Finding(line +
                     "unusable: a dead holder's lock was given back unrepaired; with no server running, remove "
                     "the lock file");
      return false;
    case TLockPeek::State::kRefused:
      report.Finding(line + peek.problem);
      return false;
  }
  return false;
}

void CheckAccessLogs(const DataDirInfo& dir, Report& report) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.path.c_str()), &::closedir);
  if (!listing) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name.size() == 12 && name.rfind("a_", 0) == 0 && name.substr(8) == ".log") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::size_t sound = 0;
  for (const std::string& name : names) {
    struct stat info {};
    const std::string path = JoinPath(dir.path, name);
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (const std::string problem = DataFileProblem(info, dir.info); !problem.empty()) {
      report.Finding("access log " + path + ": " + FileFacts(info) + ": " + problem);
    } else {
      ++sound;
    }
  }
  if (sound > 0) report.Standard("access logs: " + std::to_string(sound) + " of the directory's owner");
}

// The counter file's place, as the servers would open it. False when they
// would not open what is there.
bool CheckCounterFileOwner(const DataDirInfo& dir, Report& report) {
  const std::string path = CounterFilePath();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return true;
  if (const std::string problem = DataFileProblem(info, dir.info); !problem.empty()) {
    report.Finding("counter file " + path + ": " + FileFacts(info) + ": " + problem);
    return S_ISREG(info.st_mode);
  }
  report.Standard("counter file " + path + ": " + FileFacts(info));
  return true;
}

void CheckFileSize(std::int64_t size, Report& report) {
  const std::string path = CounterFilePath();
  const std::string facts = "counter file " + path + ": " + std::to_string(size) + " bytes";
  if (size < static_cast<std::int64_t>(kCounterFileSize)) {
    report.Finding(facts + ": short; the servers read zero bytes past its end, and the next hit writes all 4096");
  } else if (size > static_cast<std::int64_t>(kCounterFileSize)) {
    report.Finding(facts + ": long; the " + std::to_string(size - static_cast<std::int64_t>(kCounterFileSize)) +
                   " bytes past the 256 slots are never read");
  } else {
    report.Standard(facts);
  }
}

void CheckSlots(const CounterImage& image, Report& report) {
  std::array<std::size_t, 4> counts{};
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    const std::uint8_t* bytes = image.data() + slot * kSlotSize;
    const SlotReading reading = ReadSlot(bytes);
    ++counts[static_cast<std::size_t>(reading.form)];
    if (!IsStandard(reading.form)) {
      report.Finding("slot " + std::to_string(slot) + ": " + FormName(reading.form) + ": " + SlotText(bytes) + ": " +
                     reading.why);
    }
  }
  const auto count = [&counts](SlotForm form) { return std::to_string(counts[static_cast<std::size_t>(form)]); };
  report.Line("slots: " + std::to_string(counts[0] + counts[1]) + " standard (" + count(SlotForm::kNeverCounted) +
              " never counted), " + count(SlotForm::kOdd) + " odd, " + count(SlotForm::kUnreadable) + " unreadable");
}

// One slot repair shows and then makes, if the slot is still as shown.
struct SlotChange {
  std::size_t slot;
  std::array<std::uint8_t, kSlotSize> before;
  SlotReading reading;
};

struct RepairPlan {
  bool missing = false;
  std::int64_t size = 0;
  std::vector<SlotChange> slots;

  bool Resizes() const { return size != static_cast<std::int64_t>(kCounterFileSize); }
  bool Empty() const { return slots.empty() && !Resizes(); }
};

RepairPlan PlanRepair(const Context& context) {
  RepairPlan plan;
  const CounterEditResult result = EditCounters(context, CounterFileMissing::kLeave, EditUse::kRead,
                                                [&](CounterImage& image, const CounterFileFound& found) {
                                                  plan.size = found.size;
                                                  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
                                                    const std::uint8_t* bytes = image.data() + slot * kSlotSize;
                                                    SlotReading reading = ReadSlot(bytes);
                                                    if (IsStandard(reading.form)) continue;
                                                    SlotChange change{slot, {}, std::move(reading)};
                                                    std::copy(bytes, bytes + kSlotSize, change.before.begin());
                                                    plan.slots.push_back(std::move(change));
                                                  }
                                                  return CounterWrite::kNothing;
                                                });
  plan.missing = result.status == CounterEditStatus::kMissing;
  return plan;
}

std::string DescribePlan(const RepairPlan& plan) {
  std::string text;
  for (const SlotChange& change : plan.slots) {
    text += "slot " + std::to_string(change.slot) + ": " + SlotText(change.before.data()) + " (" +
            FormName(change.reading.form) + ") -> \"" + CounterText(change.reading.value) + "\"\n";
  }
  if (plan.size < static_cast<std::int64_t>(kCounterFileSize)) {
    text += "file: " + std::to_string(plan.size) + " bytes -> 4096 (zero bytes past its end, read as never counted)\n";
  } else if (plan.size > static_cast<std::int64_t>(kCounterFileSize)) {
    text += "file: " + std::to_string(plan.size) + " bytes -> 4096 (the bytes past the 256 slots, never read, cut)\n";
  }
  return text;
}

// The answer on a terminal; false unless it is yes.
bool Confirmed(const std::string& path) {
  std::printf("Make these changes to %s? [y/N] ", path.c_str());
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

int Conclude(Report& report) {
  if (report.Findings() == 0) {
    report.Line("check: all standard");
  } else {
    report.Line("check: " + std::to_string(report.Findings()) + " not standard" +
                " (repair rewrites odd and unreadable slots and a file of the wrong size)");
  }
  report.Flush();
  return report.Findings() == 0 ? kExitOk : kExitFindings;
}

// A Redis store: its counters' slots, as the hosts read them, and its log
// months. Locks, files and modes are the Redis server's own business.
int RunRedisCheck(const Context& context) {
  Report report;
  const std::string name = CountersName(context);
  const std::optional<TRedisStore::CounterFields> fields =
      OnRedis(context, [](TRedisStore& store) { return store.ReadCounterFields(); });
  if (!fields) {
    report.Standard(name + ": missing; every counter reads 0 until the first hit makes them");
  } else {
    const auto present = std::count_if(fields->begin(), fields->end(), [](const auto& field) { return field.has_value(); });
    report.Standard(name + ": " + std::to_string(present) + " of 256 fields present");
    CheckSlots(ImageOfFields(*fields), report);
  }
  const std::vector<std::string> months = OnRedis(context, [](TRedisStore& store) { return store.LogMonths(); });
  report.Line("access log streams: " + std::to_string(months.size()) +
              (months.empty() ? std::string() : " (" + months.front() + " to " + months.back() + ")"));
  return Conclude(report);
}

}  // namespace

int RunCheck(const Context& context) {
  if (context.store.IsRedis()) return RunRedisCheck(context);
  const DataDirInfo dir = UsableDataDirectory(context);
  Report report;
  CheckDirectory(dir, report);
  const bool lock_usable = CheckLock(report);
  const bool file_usable = CheckCounterFileOwner(dir, report);
  CheckAccessLogs(dir, report);

  if (!lock_usable) {
    report.Finding("counter file " + CounterFilePath() + ": not read, since nothing reads it without the lock");
  } else if (!file_usable) {
    report.Line("counter file " + CounterFilePath() + ": not read, as the servers do not read it either");
  } else {
    // Whatever was said so far stands even if the lock is not obtained.
    report.Flush();
    CounterImage copy{};
    std::int64_t size = 0;
    const CounterEditResult result = EditCounters(context, CounterFileMissing::kLeave, EditUse::kRead,
                                                  [&](CounterImage& image, const CounterFileFound& found) {
                                                    copy = image;
                                                    size = found.size;
                                                    return CounterWrite::kNothing;
                                                  });
    if (result.status == CounterEditStatus::kMissing) {
      report.Standard("counter file " + CounterFilePath() +
                      ": missing; every counter reads 0 until the first hit makes it");
    } else {
      CheckFileSize(size, report);
      CheckSlots(copy, report);
    }
  }
  return Conclude(report);
}

int RunRepair(const Context& context, bool yes) {
  UsableStore(context);
  const std::string path = CountersName(context);
  const std::string subject = context.store.IsRedis() ? path : "counter file " + path;
  const RepairPlan plan = PlanRepair(context);
  if (plan.missing) {
    std::printf("%s: missing; nothing to repair\n", subject.c_str());
    return kExitOk;
  }
  if (plan.Empty()) {
    std::printf("%s: every slot standard%s; nothing to repair\n", subject.c_str(),
                context.store.IsRedis() ? "" : ", 4096 bytes");
    return kExitOk;
  }
  std::fputs(DescribePlan(plan).c_str(), stdout);
  std::fflush(stdout);
  if (!yes) {
    if (::isatty(STDIN_FILENO) == 0) {
      throw Failure{kExitUsage,
                    "repair: standard input is not a terminal; give --yes to make these changes; nothing written"};
    }
    if (!Confirmed(path)) {
      std::printf("nothing written\n");
      return kExitFindings;
    }
  }

  // Under the lock again: only what was shown, and only where the slot is
  // still as shown (a hit meanwhile has rewritten it itself).
  std::size_t rewritten = 0;
  std::vector<std::size_t> moved;
  const CounterEditResult result = EditCounters(
      context, CounterFileMissing::kLeave, EditUse::kWrite, [&](CounterImage& image, const CounterFileFound& found) {
        rewritten = 0;
        moved.clear();
        for (const SlotChange& change : plan.slots) {
          std::uint8_t* bytes = image.data() + change.slot * kSlotSize;
          if (std::memcmp(bytes, change.before.data(), kSlotSize) != 0) {
            moved.push_back(change.slot);
            continue;
          }
          StoreSlotValue(bytes, change.reading.value);
          ++rewritten;
        }
        const bool resize = found.size != static_cast<std::int64_t>(kCounterFileSize);
        if (rewritten == 0 && !resize) return CounterWrite::kNothing;
        return CounterWrite::kImageTrim;
      });
  if (result.status == CounterEditStatus::kMissing) {
    std::printf("%s: gone meanwhile; nothing written\n", subject.c_str());
    return kExitFindings;
  }
  std::string text;
  for (const std::size_t slot : moved)
    text += "slot " + std::to_string(slot) + ": changed meanwhile; left as it is now\n";
  text += "repaired " + path + ": " + std::to_string(rewritten) + " slot" + (rewritten == 1 ? "" : "s") + " rewritten";
  if (plan.Resizes()) text += ", 4096 bytes";
  text += "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return StatusAfter(result);
}

}  // namespace tolvexap::ctl
