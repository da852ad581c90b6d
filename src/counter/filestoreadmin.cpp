/*
 * Serves administration tools with a store kept in one data directory: a counter file, monthly
 * access logs and the lock file that guards them. Counter work goes through EditCounters, and
 * changes to the logs go through HoldingLock. Both point the process at the directory, capture
 * what lower layers report, take the servers' lock and turn a failure into an EStoreAdmin with a
 * fault kind. Logs are read without the lock. The data directory is state of the whole process, so
 * calls for different directories must not overlap in time.
 */
#include "counter/filestoreadmin.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/datafile.h"
#include "counter/exclusive.h"
#include "classlib/descriptor.h"
#include "classlib/text.h"

namespace tolvexap {
namespace {

// The process's data directory set to `directory` for a scope: the lock,
// the counter file and the logs are named from it.
class TInDataDirectory {
 public:
  // Scopes nest: when Examine calls EditCounters, the inner scope finds the directory already set,
  // changes nothing on the way in or out, and leaves the restoring to the outer one.
  explicit TInDataDirectory(const std::string& directory) : previous_(DataDirectory()) {
    if (previous_ != directory) SetDataDirectory(directory);
  }
  ~TInDataDirectory() {
    if (DataDirectory() != previous_) SetDataDirectory(previous_);
  }
  TInDataDirectory(const TInDataDirectory&) = delete;
  TInDataDirectory& operator=(const TInDataDirectory&) = delete;

 private:
  const std::string previous_;
};

// The two errors a denied file operation gives; callers turn both into Fault::kNoAccess and so
// tell a wrong user from a broken disk.
bool IsPermissionError(int error) { return error == EACCES || error == EPERM; }

void Note(const TStoreAdminOptions& options, const std::vector<std::string>& lines) {
  // Without a note callback the lines are dropped.
  if (!options.note) return;
  for (const std::string& line : lines) options.note(line);
}

// The captured line that says why, else `fallback`; the others are noted.
std::string Reason(std::vector<std::string>& lines, std::string_view fallback, const TStoreAdminOptions& options) {
  // The last line counts as the cause, and earlier ones as what led up to it: {"a", "b"} returns
  // "b" and notes "a". Afterwards lines still holds "a", so a caller must not note it a second
  // time.
  if (lines.empty()) return std::string(fallback);
  std::string reason = std::move(lines.back());
  lines.pop_back();
  Note(options, lines);
  return reason;
}

// One word for the shell, quoted only when it needs it.
std::string ShellWord(const std::string& word) {
  static constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=@%+,-";
  // An empty word is quoted as '' because the shell would otherwise drop it and shift the
  // arguments after it.
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// This very command line, with --data-dir spelled out, for another user to
// run: what the environment chose may not reach that user's process.
std::string CommandLineFor(const std::string& data_dir) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> words;
  // Arguments end in a NUL each, so "a\0\0b\0" gives "a", "" and "b": an empty argument is kept,
  // and the last NUL adds no word of its own. Text without a closing NUL is taken to its end.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    words.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // An unreadable cmdline leaves no words; a program name is put in because the insert below needs
  // a first word to go after.
  if (words.empty()) words.emplace_back("tolvexapctl");
  bool has_data_dir = false;
  // Both spellings count, "--data-dir X" and "--data-dir=X"; rfind with position 0 is a test for
  // the prefix.
  for (const std::string& word : words)
    has_data_dir = has_data_dir || word == "--data-dir" || word.rfind("--data-dir=", 0) == 0;
  // Goes right after the program name, ahead of whatever arguments were given.
  if (!has_data_dir) words.insert(words.begin() + 1, {"--data-dir", data_dir});
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += ShellWord(word);
  }
  return line;
}

std::string UserName(uid_t uid) {
  // getpwuid returns storage that a later call may overwrite, so the name is copied into the
  // result at once. An id without an account reads like "uid 1234".
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid); entry != nullptr) return entry->gr_name;
  return "gid " + std::to_string(gid);
}

// The owner's name as runuser takes it: the name, else the number.
std::string OwnerName(uid_t uid) {
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  // The entry's strings lie in buffer, so the name is copied out before the function returns. An
  // entry too large for the buffer fails the call and ends in the bare number, with no "uid "
  // before it as UserName has, since this text is for a command.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// An empty directory names the working one here, not the root.
std::string InDirectory(const std::string& directory, std::string_view name) {
  return directory.empty() ? std::string(name) : JoinPath(directory, name);
}

// The month of an a_YYYYMM.log name ("YYYYMM", six characters), empty for
// any other name; `digits` asks for those six to be digits.
std::string_view LogNameMonth(std::string_view name, bool digits) {
  constexpr std::size_t kMonthSize = 6;
  // The exact length is checked first, so prefix and suffix cannot overlap and six characters
  // remain between them. With digits set, a_202612.log gives "202612" and a_2026-1.log gives
  // nothing; without it the latter gives "2026-1". Month numbers are not range-checked, so
  // "202699" passes. The result is a view into name and lives no longer than it.
  if (name.size() != kAccessLogPrefix.size() + kMonthSize + kAccessLogSuffix.size() ||
      !name.starts_with(kAccessLogPrefix) || !name.ends_with(kAccessLogSuffix)) {
    return {};
  }
  const std::string_view month = name.substr(kAccessLogPrefix.size(), kMonthSize);
  return digits && !IsDigits(month) ? std::string_view{} : month;
}

// What a data file should be: a regular file of the directory's owner that
// nobody else may write. Empty when it is.
std::string DataFileProblem(const struct stat& file, const struct stat& directory) {
  // The file's facts must come from lstat, since stat would follow a link and never show one. The
  // type is looked at before owner and mode, and the first problem found is the one returned.
  if (S_ISLNK(file.st_mode)) return "a symbolic link, which the servers do not follow";
  if (!S_ISREG(file.st_mode)) return "not a regular file, which the servers do not use";
  if (file.st_uid != directory.st_uid) {
    return "owned by " + UserText(file.st_uid) +
           ", not by the directory's owner: its servers may not be able to use it";
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return {};
}

// The packages make the directory 0750 and the servers their files 0600;
// a file more open than 0640 (group write, any bit for others, an execute
// bit) or a directory more open than 0750 shows more than it needs to.
constexpr mode_t kLoosestFileMode = 0640;
constexpr mode_t kLoosestDirectoryMode = 0750;

std::string LooseModeProblem(const struct stat& info, mode_t loosest) {
  // 07777 takes in the setuid, setgid and sticky bits, so these count as too open as well. For a
  // file of mode 0664 against 0640 the extra bits are 0024 and the advice is chmod 0640; 0604
  // leads to 0600. The advice takes bits away and adds none, and a stricter mode such as 0400
  // passes.
  const mode_t extra = info.st_mode & 07777 & ~loosest;
  if (extra == 0) return {};
  return "mode more open than " + OctalMode(loosest) + " (" + OctalMode(extra) +
         " beyond it); chmod " + OctalMode(info.st_mode & loosest) + " closes it";
}

std::string FileFacts(const struct stat& file) {
  return "owner " + UserText(file.st_uid) + ", mode " + OctalMode(file.st_mode);
}

// A field of /proc/ID/status, empty when there is none.
std::string StatusField(long id, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(id) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a longer field name that begins alike is not taken for
    // this one.
    if (line.rfind(field + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", field.size() + 1);
      if (value == std::string::npos) return {};
      // Takes the first word of the value: of the four ids in "Uid:\t1000\t1000\t1000\t1000" that
      // is the real one. A value with no blank after it runs to the end of the line, and a process
      // name with a space in it is cut at the space.
      return line.substr(value, line.find_first_of(" \t", value) - value);
    }
  }
  return {};
}

std::string HolderText(long thread) {
  // The lock knows its holder by thread id. /proc answers for a thread's id too, and Tgid there is
  // the process it belongs to, so thread 4321 of process 4300 reads "process 4300 (...), thread
  // 4321". The holder may end between these reads, which leaves the name or the user empty.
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

// Splits log bytes fed in blocks into records, each ending at its closing
// empty line ("\n\n"); Finish hands on a last part without one as it is.
// Concatenated, the records are the bytes fed.
class TRecordSplitter {
 public:
  // Keeps a reference to the sink, which must outlive the splitter.
  explicit TRecordSplitter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
  void Feed(std::string_view bytes) {
    partial_.append(bytes);
    std::size_t start = 0;
    // A closing may be split across two blocks. After "ab\n" nothing is handed on and scan_ is 2;
    // when "\nc" follows, the search from 2 finds the closing, "ab\n\n" goes to the sink and "c"
    // stays. A third newline in a row begins the next record.
    for (std::size_t from = scan_;;) {
      const std::size_t closing = partial_.find("\n\n", from);
      if (closing == std::string::npos) break;
      // The view points into partial_, which is erased from below, so the sink must copy what it
      // wants to keep.
      sink_(std::string_view(partial_).substr(start, closing + 2 - start));
      start = closing + 2;
      from = start;
    }
    partial_.erase(0, start);
    // Everything up to the last byte has been searched, but that byte may be the first newline of
    // a closing. Starting there keeps a long record that arrives in many blocks from being
    // searched from its beginning each time.
    scan_ = partial_.empty() ? 0 : partial_.size() - 1;
  }
  // To be called once the input has ended; without it a last record that has no closing would be
  // lost. With nothing left over, the sink is not called.
  void Finish() {
    if (!partial_.empty()) sink_(partial_);
    partial_.clear();
    scan_ = 0;
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string partial_;   // the record begun, not yet closed
  std::size_t scan_ = 0;  // where in partial_ a closing may begin
};

// Reads an open descriptor to its end in large blocks: a month's log may
// be gigabytes.
void ReadToEnd(int fd, const std::string& path, const std::function<void(std::string_view)>& bytes) {
  constexpr std::size_t kBlockBytes = 256 * 1024;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // On the heap, since a quarter of a megabyte is a lot to ask of a thread's stack.
  const auto block = std::make_unique<char[]>(kBlockBytes);
  const int error = ReadEachBlock(fd, std::span<char>(block.get(), kBlockBytes), [&](std::string_view got) {
    bytes(got);
    return true;
  });
  // Blocks read before the failure have already gone to the callback, so a caller must not take
  // what it received for the whole log when this throws.
  if (error != 0) throw EStoreAdmin(EStoreAdmin::Fault::kIo, "cannot read " + path + ": " + std::strerror(error));
}

// An opened log on its way to the reader. The size is the one measured at opening; servers may
// append meanwhile, so Read can hand on more bytes than Size says.
class TFileLogReading final : public TLogReading {
 public:
  // Takes `fd` over.
  TFileLogReading(int fd, std::string path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  void Read(const std::function<void(std::string_view bytes)>& bytes) override { ReadToEnd(fd_.Get(), path_, bytes); }

 private:
  UniqueFd fd_;
  std::string path_;
  std::uint64_t size_;
};

class TFileStoreAdmin final : public TStoreAdmin {
 public:
  TFileStoreAdmin(std::string directory, TStoreAdminOptions options)
      : directory_(std::move(directory)), options_(std::move(options)) {}

  std::string Name() const override { return "file:" + directory_; }
  std::string Identity() const override {
    char* real = ::realpath(directory_.c_str(), nullptr);
    // Links and relative parts are resolved, so two spellings of one directory compare equal. A
    // path that cannot be resolved stands as it was given. The text is copied before realpath's
    // buffer is freed, and freeing null does nothing.
    const std::string path = real != nullptr ? real : directory_;
    std::free(real);
    return "file:" + path;
  }
  std::string Describe() const override { return "file store of " + directory_; }
  std::string CountersName() const override {
    // CounterFilePath takes its directory from the process, not from this object.
    TInDataDirectory in(directory_);
    return CounterFilePath();
  }
  std::string CountersSubject() const override { return "counter file " + CountersName(); }
  std::string SoundSize() const override { return ", 4096 bytes"; }
  std::string LogName(std::string_view yyyymm) const override { return AccessLogName(yyyymm); }

  // Called for what it throws; the facts it returns are not needed here.
  void CheckUsable() override { UsableDataDirectory(directory_); }

  CounterEditResult EditCounters(CounterFileMissing missing, bool writes, CounterEdit edit) override {
    TInDataDirectory in(directory_);
    const std::string nothing = writes ? "; nothing written" : "";
    // Declared before the lock, so it is destroyed after it: what is reported while the lock is
    // being closed is still captured, and the destructor passes it on.
    TCapturedReports reports(options_.note);
    TExclusiveLock lock(kExclusiveLockName, WaitMs());
    const CounterEditResult result = EditCounterFile(lock, missing, edit);
    std::vector<std::string> lines = reports.Take();
    // Recorded before the outcome is looked at, so it is kept even when a throw follows. The
    // result tells of this one edit, owner_fault_ of the edits and appends so far.
    owner_fault_ = owner_fault_ || result.owner_fault;
    switch (result.status) {
      case CounterEditStatus::kDone:
      case CounterEditStatus::kMissing:
        Note(options_, lines);
        return result;
      case CounterEditStatus::kNoLock:
        throw LockNotObtained(lock, std::move(lines), options_, nothing);
      case CounterEditStatus::kOpenFailed: {
        // The kind of fault follows the errno: EACCES or EPERM is a matter of the user, ENOENT of
        // the place, and the rest is an I/O failure.
        const EStoreAdmin::Fault fault = IsPermissionError(result.error) ? EStoreAdmin::Fault::kNoAccess
                                         : result.error == ENOENT        ? EStoreAdmin::Fault::kMissing
                                                                         : EStoreAdmin::Fault::kIo;
        throw EStoreAdmin(fault, Reason(lines, "counter file cannot be opened", options_) + nothing);
      }
      case CounterEditStatus::kReadFailed:
        throw EStoreAdmin(EStoreAdmin::Fault::kIo,
                          Reason(lines, "counter file: read failed; nothing written", options_));
      case CounterEditStatus::kWriteFailed:
        // Unlike the cases above, this does not say that nothing was written, since a write had
        // been tried.
        throw EStoreAdmin(EStoreAdmin::Fault::kIo, Reason(lines, "counter file: write failed", options_));
    }
    // Reached if the status is none of the values listed; the function must not run off its end
    // without a result.
    throw EStoreAdmin(EStoreAdmin::Fault::kIo, "counter file: unknown outcome");
  }

  // In one edit of the file, as a hit writes a slot.
  TCountersSet SetCounters(const std::vector<TCounterSetting>& settings) override {
    TCountersSet set;
    const CounterEditResult result =
        EditCounters(CounterFileMissing::kCreate, true, [&](CounterImage& image, const CounterFileFound&) {
          // Taken before the loop changes anything, so the caller sees the old values of the whole
          // file. When a slot is named twice, the later setting stays, and before still shows what
          // was there ahead of both.
          set.before = image;
          for (const TCounterSetting& setting : settings) {
            // The offset is in bytes: with 256 slots in 4096 bytes, slot 3 starts at byte 48. The
            // slot number is not checked here, so callers must keep it within the image.
            StoreSlotValue(image.data() + setting.slot * kSlotSize, setting.value);
          }
          return CounterWrite::kImage;
        });
    set.created = result.created;
    set.owner_fault = result.owner_fault;
    return set;
  }

  void ReplaceCounters(const CounterImage& image) override {
    EditCounters(CounterFileMissing::kCreate, true, [&image](CounterImage& file, const CounterFileFound&) {
      // The whole image is replaced, so no slot keeps an earlier count.
      file = image;
      return CounterWrite::kImageTrim;
    });
  }

  void Examine(TStoreReport& report, const std::function<void(const CounterImage&)>& slots) override {
    const TDataDirInfo dir = UsableDataDirectory(directory_);
    TInDataDirectory in(directory_);
    CheckDirectory(dir, report);
    // Looks at the lock before EditCounters below takes it, since taking it would repair an
    // abandoned lock and hide that finding. All four checks run before either early return, so an
    // unusable lock does not keep the logs from being examined.
    const bool lock_usable = CheckLock(report);
    const bool file_usable = CheckCounterFileOwner(dir, report);
    CheckAccessLogs(dir, report);
    if (!lock_usable) {
      report.Finding("counter file " + CounterFilePath() + ": not read, since nothing reads it without the lock");
      return;
    }
    if (!file_usable) {
      report.Line("counter file " + CounterFilePath() + ": not read, as the servers do not read it either");
      return;
    }
    // Whatever was said so far stands even if the lock is not obtained.
    report.Flush();
    CounterImage copy{};
    std::int64_t size = 0;
    const CounterEditResult result =
        EditCounters(CounterFileMissing::kLeave, false, [&](CounterImage& image, const CounterFileFound& found) {
          // The image is copied out so that slots runs after the lock is given back; a slow report
          // then does not keep the servers from counting.
          copy = image;
          size = found.size;
          return CounterWrite::kNothing;
        });
    if (result.status == CounterEditStatus::kMissing) {
      report.Standard("counter file " + CounterFilePath() +
                      ": missing; every counter reads 0 until the first hit makes it");
      return;
    }
    CheckFileSize(size, report);
    slots(copy);
  }

  std::vector<std::string> LogMonths() override {
    std::vector<std::string> months;
    // The names have one length and differ only in their digits, so their sorted order is also the
    // order in time: "202512" comes before "202601".
    for (const std::string& name : LogNames()) months.emplace_back(LogNameMonth(name, true));
    return months;
  }

  std::unique_ptr<TLogReading> OpenLog(std::string_view yyyymm) override {
    TInDataDirectory in(directory_);
    const std::string path = AccessLogPath(yyyymm);
    // A FIFO in its place must not hang the tool; it is refused below.
    ReadableFile file = OpenForReading(path);
    if (!file.fd) {
      const int error = file.error;
      if (error == ENOENT) {
        throw EStoreAdmin(EStoreAdmin::Fault::kMissing,
                          "no access log " + path + " (nothing logged in " + MonthSaid(yyyymm) +
                              ", or another data directory)");
      }
      if (IsPermissionError(error)) {
        const std::string denied = "cannot read " + path + ": permission denied";
        struct stat info {};
        std::string whose = "it belongs to ";
        // Finds whose file it is, so the message and the exception can name the user to run as.
        // Where even stat fails, the directory itself may bar the way, and its owner is named
        // instead; if that cannot be examined either, the refusal stands without a name.
        if (::stat(path.c_str(), &info) != 0) {
          whose = "the data directory belongs to ";
          if (::stat(directory_.c_str(), &info) != 0) throw EStoreAdmin(EStoreAdmin::Fault::kNoAccess, denied);
        }
        const std::string owner = OwnerName(info.st_uid);
        throw EStoreAdmin(EStoreAdmin::Fault::kNoAccess, denied + "; " + whose + owner, owner);
      }
      throw EStoreAdmin(EStoreAdmin::Fault::kMissing, "cannot open " + path + ": " + std::strerror(error));
    }
    // Here the file was opened but its facts could not be read, so neither its type nor its size
    // can be relied on.
    if (file.error != 0) {
      throw EStoreAdmin(EStoreAdmin::Fault::kIo, "cannot examine " + path + ": " + std::strerror(file.error));
    }
    if (!file.Regular()) throw EStoreAdmin(EStoreAdmin::Fault::kMissing, path + " is not a regular file");
    // Release hands the descriptor to the reading, which closes it from then on.
    return std::make_unique<TFileLogReading>(file.fd.Release(), path, static_cast<std::uint64_t>(file.info.st_size));
  }

  void ReadLogRecords(std::string_view yyyymm, const std::function<void(std::string_view record)>& record) override {
    const std::string path = LogPath(yyyymm);
    // A FIFO in its place must not hang the copy.
    const ReadableFile file = OpenForReading(path, O_NOFOLLOW);
    if (!file.fd) {
      throw EStoreAdmin(EStoreAdmin::Fault::kMissing, WithErrno("access log " + path + ": cannot be opened", file.error));
    }
    if (file.error != 0) throw EStoreAdmin(EStoreAdmin::Fault::kIo, WithErrno("access log " + path, file.error));
    if (!file.Regular()) throw EStoreAdmin(EStoreAdmin::Fault::kMissing, "access log " + path + ": not a regular file");
    TRecordSplitter splitter(record);
    char block[65536];
    const int error = ReadEachBlock(file.fd.Get(), block, [&](std::string_view got) {
      splitter.Feed(got);
      return true;
    });
    if (error != 0) throw EStoreAdmin(EStoreAdmin::Fault::kIo, WithErrno("access log " + path + ": read failed", error));
    // Comes after a read that reached the end. A failed read throws above, so a record cut short
    // by the failure is not passed on as if it were the log's last.
    splitter.Finish();
  }

  // Each call in one holding of the lock, appended as the servers append a
  // record, so that a record of theirs meanwhile falls between calls.
  void AppendLogRecords(std::string_view yyyymm, const std::vector<std::string>& records) override {
    std::string bytes;
    // Joined before the lock is taken, so the servers wait for the opening and the write but not
    // for this.
    for (const std::string& record : records) bytes += record;
    const std::string path = LogPath(yyyymm);
    HoldingLock([&] {
      DataFile file;
      DataFileFault owner_fault;
      if (const DataFileFault fault = OpenDataFile(path, O_APPEND, true, file, owner_fault)) {
        // A throw from here passes through HoldingLock, whose holder gives the lock back on the
        // way out.
        throw EStoreAdmin(IsPermissionError(fault.error) ? EStoreAdmin::Fault::kNoAccess : EStoreAdmin::Fault::kIo,
                          WithErrno("access log " + path + ": " + fault.what, fault.error));
      }
      // A fault with the owner does not stop the append: it is noted and remembered for
      // OwnerFault, and the records are still written.
      if (owner_fault) {
        Note(options_, {WithErrno("access log " + path + ": " + owner_fault.what, owner_fault.error)});
        owner_fault_ = true;
      }
      if (const IoResult written = WriteFully(file.fd.Get(), bytes.data(), bytes.size()); written.error != 0) {
        throw EStoreAdmin(EStoreAdmin::Fault::kIo, WithErrno("access log " + path + ": write failed", written.error));
      }
    });
  }

  bool Empty() override {
    struct stat info {};
    // lstat counts a dangling link as something present. Any failure of it counts as no counter
    // file, but then LogNames throws if the directory cannot be listed. No lock is taken, so a
    // server may make a file right after the answer.
    return ::lstat(InDirectory(directory_, kCounterFileName).c_str(), &info) != 0 && LogNames().empty();
  }

  void Clear() override {
    HoldingLock([this] {
      // The lock file stays: it is held here, and if it were removed another process could make a
      // new one and hold that at the same time. If a removal fails midway, the counter file is
      // still there, and a second call goes on with what is left.
      for (const std::string& name : LogNames()) Remove(InDirectory(directory_, name));
      Remove(CounterFilePath());
    });
  }

  bool OwnerFault() const override { return owner_fault_; }

 private:
  std::uint32_t WaitMs() const { return static_cast<std::uint32_t>(options_.wait.count()); }

  std::string LogPath(std::string_view yyyymm) const { return InDirectory(directory_, AccessLogName(yyyymm)); }

  // "2026/12"
  static std::string MonthSaid(std::string_view yyyymm) {
    // "202601" becomes "2026/01": the year goes through a number and loses leading zeros, while
    // the month keeps both digits. The text must have at least four characters, or substr throws.
    return std::to_string(std::atoi(std::string(yyyymm.substr(0, 4)).c_str())) + "/" + std::string(yyyymm.substr(4, 2));
  }

  // The a_YYYYMM.log names of the directory, in order.
  std::vector<std::string> LogNames() const {
    std::vector<std::string> names;
    // The listing is closed on each way out, also when a later step throws.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory_.c_str()), &::closedir);
    if (!listing) {
      throw EStoreAdmin(EStoreAdmin::Fault::kMissing,
                        WithErrno("data directory " + directory_ + ": cannot be listed", errno));
    }
    while (const dirent* entry = ::readdir(listing.get())) {
      if (!LogNameMonth(entry->d_name, true).empty()) names.emplace_back(entry->d_name);
    }
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
  }

  static void Remove(const std::string& path) {
    // A file already gone is what was wanted, so ENOENT is no failure. For a symbolic link, unlink
    // removes the link and leaves its target alone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw EStoreAdmin(EStoreAdmin::Fault::kIo, WithErrno(path + ": cannot be removed", errno));
    }
  }

  // Runs `work` holding the servers' lock, for at most the wait.
  template <class Work>
  void HoldingLock(Work work) {
    TInDataDirectory in(directory_);
    std::vector<std::string> lines;
    {
      TCapturedReports reports(options_.note);
      TExclusiveLock lock(kExclusiveLockName, WaitMs());
      {
        // The holder has the innermost scope, so after work returns or throws the lock is given
        // back first, then closed, and the captured reports are passed on last, when no other
        // process is waiting for them.
        TExclusiveLockHolder held(lock);
        if (held.Held()) {
          work();
          return;
        }
      }
      lines = reports.Take();
      // An open lock that was not obtained is put down to the wait running out. A closed one could
      // not be opened, and the captured lines tell why, so that case goes on below.
      if (lock.IsOpen()) {
        Note(options_, lines);
        throw EStoreAdmin(EStoreAdmin::Fault::kBusy, "lock " + LockFilePath(kExclusiveLockName) +
                                                         ": not obtained within " + options_.wait_said +
                                                         ": the servers or another tool hold it");
      }
    }
    std::string reason = lines.empty() ? "lock: not obtained" : lines.back();
    // The reason goes into the exception, so it is taken out here to keep it from being noted as
    // well.
    if (!lines.empty()) lines.pop_back();
    Note(options_, lines);
    // The errno itself is not available here, so a refusal is recognized by its text within the
    // reported line.
    throw EStoreAdmin(reason.find(ErrnoText(EACCES)) != std::string::npos ? EStoreAdmin::Fault::kNoAccess
                                                                          : EStoreAdmin::Fault::kIo,
                      reason);
  }

  static void CheckDirectory(const TDataDirInfo& dir, TStoreReport& report) {
    const std::string line = "data directory " + dir.path + ": owner " + UserText(dir.info.st_uid) + ", group " +
                             GroupText(dir.info.st_gid) + ", mode " + OctalMode(dir.info.st_mode);
    // The graver finding comes first and is the only one given: 0770 is reported as writable,
    // while 0755 comes to the next test, which names the extra 0005.
    if ((dir.info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      report.Finding(line + ": writable by group or others, who could replace its files or make the lock file first");
    } else if (const std::string loose = LooseModeProblem(dir.info, kLoosestDirectoryMode); !loose.empty()) {
      report.Finding(line + ": " + loose);
    } else {
      report.Standard(line);
    }
  }

  // The lock as it is before this check takes it. True when the counter
  // file can be read under it.
  static bool CheckLock(TStoreReport& report) {
    const std::string line = "lock file " + LockFilePath(kExclusiveLockName) + ": ";
    const TLockPeek peek = PeekLock(kExclusiveLockName);
    struct stat info {};
    // The mode is looked at when the peek accepted the file; for a refused one the peek's own
    // problem is the finding. A loose mode is reported in addition to the state below and does not
    // make the lock unusable.
    if (peek.state != TLockPeek::State::kNoFile && peek.state != TLockPeek::State::kRefused &&
        ::lstat(LockFilePath(kExclusiveLockName).c_str(), &info) == 0) {
      if (const std::string loose = LooseModeProblem(info, kLoosestFileMode); !loose.empty()) {
        report.Finding(line + FileFacts(info) + ": " + loose);
      }
    }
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
        // True although this is a finding, because the edit that Examine makes next can take the
        // lock over.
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

  static void CheckAccessLogs(const TDataDirInfo& dir, TStoreReport& report) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.path.c_str()), &::closedir);
    // Stays silent where LogNames would throw, so that the rest of the examination still goes
    // ahead.
    if (!listing) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      // Digits are not asked for, so a name like a_2026-1.log is examined too, though LogMonths
      // would not list it.
      if (!LogNameMonth(name, false).empty()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::size_t sound = 0;
    for (const std::string& name : names) {
      struct stat info {};
      const std::string path = InDirectory(dir.path, name);
      // A log removed since the listing is skipped.
      if (::lstat(path.c_str(), &info) != 0) continue;
      if (const std::string problem = DataFileProblem(info, dir.info); !problem.empty()) {
        report.Finding("access log " + path + ": " + FileFacts(info) + ": " + problem);
      } else if (const std::string loose = LooseModeProblem(info, kLoosestFileMode); !loose.empty()) {
        report.Finding("access log " + path + ": " + FileFacts(info) + ": " + loose);
      } else {
        // Sound logs are counted and share one line, so years of them do not bury the findings.
        ++sound;
      }
    }
    if (sound > 0) report.Standard("access logs: " + std::to_string(sound) + " of the directory's owner");
  }

  // The counter file's place, as the servers would open it. False when
  // they would not open what is there.
  static bool CheckCounterFileOwner(const TDataDirInfo& dir, TStoreReport& report) {
    const std::string path = CounterFilePath();
    struct stat info {};
    // Nothing there is no obstacle: the edit in Examine then finds the file missing and reports
    // it.
    if (::lstat(path.c_str(), &info) != 0) return true;
    if (const std::string problem = DataFileProblem(info, dir.info); !problem.empty()) {
      report.Finding("counter file " + path + ": " + FileFacts(info) + ": " + problem);
      // A regular file with the wrong owner or a writable mode is a finding but is still read; a
      // link, directory or other special file is not.
      return S_ISREG(info.st_mode);
    }
    if (const std::string loose = LooseModeProblem(info, kLoosestFileMode); !loose.empty()) {
      report.Finding("counter file " + path + ": " + FileFacts(info) + ": " + loose);
      return true;
    }
    report.Standard("counter file " + path + ": " + FileFacts(info));
    return true;
  }

  static void CheckFileSize(std::int64_t size, TStoreReport& report) {
    const std::string path = CounterFilePath();
    const std::string facts = "counter file " + path + ": " + std::to_string(size) + " bytes";
    // With 4096 as the sound size, 4000 bytes are short, and 5000 are long by 904. The size is
    // signed, so the constant is cast to compare like with like.
    if (size < static_cast<std::int64_t>(kCounterFileSize)) {
      report.Finding(facts + ": short; the servers read zero bytes past its end, and the next hit writes all 4096");
    } else if (size > static_cast<std::int64_t>(kCounterFileSize)) {
      report.Finding(facts + ": long; the " + std::to_string(size - static_cast<std::int64_t>(kCounterFileSize)) +
                     " bytes past the 256 slots are never read");
    } else {
      report.Standard(facts);
    }
  }

  std::string directory_;
  TStoreAdminOptions options_;
  // Set by EditCounters and AppendLogRecords and never cleared, so OwnerFault speaks for the
  // object's whole life.
  bool owner_fault_ = false;
};

}  // namespace

TCapturedReports::~TCapturedReports() {
  if (!note_) return;
  // Passes on lines that nobody took, among them those reported after the last Take, so an early
  // return or a throw does not lose them.
  for (const std::string& line : Take()) note_(line);
}

std::string UserText(uid_t uid) { return UserName(uid) + " (uid " + std::to_string(uid) + ")"; }
std::string GroupText(gid_t gid) { return GroupName(gid) + " (gid " + std::to_string(gid) + ")"; }

TDataDirInfo UsableDataDirectory(const std::string& path) {
  TDataDirInfo dir;
  dir.path = path;
  const std::string subject = "data directory " + dir.path;
  if (::stat(dir.path.c_str(), &dir.info) != 0) {
    // Saved at once, since building the messages may change errno.
    const int error = errno;
    // ENOTDIR means that a part of the path before the last is not a directory, so for the user
    // the place is missing just the same.
    if (error == ENOENT || error == ENOTDIR) {
      throw EStoreAdmin(EStoreAdmin::Fault::kMissing,
                        WithErrno(subject + ": missing (give --data-dir or TOLVEXAP_DATA_DIR)", error));
    }
    if (IsPermissionError(error)) {
      throw EStoreAdmin(EStoreAdmin::Fault::kNoAccess,
                        WithErrno(subject + ": cannot be reached by " + UserText(::geteuid()), error));
    }
    throw EStoreAdmin(EStoreAdmin::Fault::kIo, WithErrno(subject + ": cannot be examined", error));
  }
  if (!S_ISDIR(dir.info.st_mode)) throw EStoreAdmin(EStoreAdmin::Fault::kMissing, subject + ": not a directory");
  dir.owner = UserName(dir.info.st_uid);
  dir.group = GroupName(dir.info.st_gid);
  // The lock file is the owner's and writable by nobody else: only the
  // owner and root can take it, and nothing of the counters goes without it.
  const uid_t user = ::geteuid();
  // The effective user counts, as it does for the kernel's own checks. The message holds a whole
  // command to paste, such as: runuser -u svc -- tolvexapctl --data-dir /srv/data. The owner goes
  // into the exception separately as well, so a caller need not parse the text.
  if (user != 0 && user != dir.info.st_uid) {
    throw EStoreAdmin(EStoreAdmin::Fault::kNoAccess,
                      subject + " belongs to " + dir.owner +
                          ", and only that user or root may take its lock; as root, run: runuser -u " +
                          ShellWord(dir.owner) + " -- " + CommandLineFor(dir.path),
                      dir.owner);
  }
  return dir;
}

EStoreAdmin LockNotObtained(const TExclusiveLock& lock, std::vector<std::string> lines,
                            const TStoreAdminOptions& options, const std::string& nothing) {
  const std::string path = LockFilePath(kExclusiveLockName);
  std::string reason = Reason(lines, "lock " + path + ": not obtained", options);
  // A timeout is told from other failures by the words of the captured line, so this phrase must
  // stay in step with what the lock reports. The line is then replaced by one that gives the wait
  // in the caller's own words.
  if (lock.IsOpen() && reason.find("not obtained within") != std::string::npos) {
    return EStoreAdmin(EStoreAdmin::Fault::kBusy, "lock " + path + ": not obtained within " + options.wait_said +
                                                      ": the servers or another tool hold it" + nothing);
  }
  const EStoreAdmin::Fault fault =
      reason.find(ErrnoText(EACCES)) != std::string::npos ? EStoreAdmin::Fault::kNoAccess : EStoreAdmin::Fault::kIo;
  return EStoreAdmin(fault, reason + nothing);
}

std::unique_ptr<TStoreAdmin> MakeFileStoreAdmin(std::string directory, TStoreAdminOptions options) {
  // Nothing is checked or opened here: a missing directory shows when CheckUsable or another call
  // first needs it.
  return std::make_unique<TFileStoreAdmin>(std::move(directory), std::move(options));
}

}  // namespace tolvexap
