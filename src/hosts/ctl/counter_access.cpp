#include "ctl/counter_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctl/store_access.h"
#include "classlib/hostlog.h"
#include "counter/exclusive.h"

namespace tolvexap::ctl {
namespace {

std::mutex& CaptureMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& CapturedLines() {
  static std::vector<std::string> lines;
  return lines;
}

void Capture(std::string_view line) {
  std::lock_guard<std::mutex> guard(CaptureMutex());
  CapturedLines().emplace_back(line);
}

// One word for the shell, quoted only when it needs it.
std::string ShellWord(const std::string& word) {
  static constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=@%+,-";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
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
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    words.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (words.empty()) words.emplace_back("tolvexapctl");
  bool has_data_dir = false;
  for (const std::string& word : words)
    has_data_dir = has_data_dir || word == "--data-dir" || word.rfind("--data-dir=", 0) == 0;
  if (!has_data_dir) words.insert(words.begin() + 1, {"--data-dir", data_dir});
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += ShellWord(word);
  }
  return line;
}

std::string UserName(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid); entry != nullptr) return entry->gr_name;
  return "gid " + std::to_string(gid);
}

bool IsPermissionError(int error) { return error == EACCES || error == EPERM; }

// The captured line that says why, else `fallback`; the others are notes.
std::string Reason(std::vector<std::string>& lines, std::string_view fallback) {
  if (lines.empty()) return std::string(fallback);
  std::string reason = std::move(lines.back());
  lines.pop_back();
  SayNotes(lines);
  return reason;
}

}  // namespace

std::string WaitText(std::uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", ms / 1000.0);
  return text;
}

std::string UserText(uid_t uid) { return UserName(uid) + " (uid " + std::to_string(uid) + ")"; }
std::string GroupText(gid_t gid) { return GroupName(gid) + " (gid " + std::to_string(gid) + ")"; }

DataDirInfo UsableDataDirectory(const Context& context) {
  DataDirInfo dir;
  dir.path = context.data_dir;
  const std::string subject = "data directory " + dir.path;
  if (::stat(dir.path.c_str(), &dir.info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      throw Failure{kExitNoInput, WithErrno(subject + ": missing (give --data-dir or TOLVEXAP_DATA_DIR)", error)};
    }
    if (IsPermissionError(error)) {
      throw Failure{kExitNoPerm, WithErrno(subject + ": cannot be reached by " + UserText(::geteuid()), error)};
    }
    throw Failure{kExitIoError, WithErrno(subject + ": cannot be examined", error)};
  }
  if (!S_ISDIR(dir.info.st_mode)) throw Failure{kExitNoInput, subject + ": not a directory"};
  dir.owner = UserName(dir.info.st_uid);
  dir.group = GroupName(dir.info.st_gid);
  // The lock file is the owner's and writable by nobody else: only the
  // owner and root can take it, and nothing of the counters goes without it.
  const uid_t user = ::geteuid();
  if (user != 0 && user != dir.info.st_uid) {
    throw Failure{kExitNoPerm, subject + " belongs to " + dir.owner +
                                   ", and only that user or root may take its lock; as root, run: runuser -u " +
                                   ShellWord(dir.owner) + " -- " + CommandLineFor(dir.path)};
  }
  return dir;
}

CapturedReports::CapturedReports() {
  Take();
  SetErrorSink(&Capture);
}

CapturedReports::~CapturedReports() {
  SetErrorSink(nullptr);
  SayNotes(Take());
}

std::vector<std::string> CapturedReports::Take() {
  std::lock_guard<std::mutex> guard(CaptureMutex());
  return std::exchange(CapturedLines(), {});
}

void SayNotes(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::fprintf(stderr, "tolvexapctl: %s\n", line.c_str());
}

Failure LockFailure(const Context& context, const TExclusiveLock& lock, std::vector<std::string> lines,
                    const std::string& nothing) {
  const std::string path = LockFilePath(kExclusiveLockName);
  std::string reason = Reason(lines, "lock " + path + ": not obtained");
  if (lock.IsOpen() && reason.find("not obtained within") != std::string::npos) {
    return Failure{kExitTempFail, "lock " + path + ": not obtained within " + WaitText(context.wait_ms) +
                                      " s (--wait): the servers or another tool hold it" + nothing};
  }
  const int status = reason.find(ErrnoText(EACCES)) != std::string::npos ? kExitNoPerm : kExitIoError;
  return Failure{status, reason + nothing};
}

CounterEditResult EditCounters(const Context& context, CounterFileMissing missing, EditUse use, CounterEdit edit) {
  if (context.store.IsRedis()) return EditRedisCounters(context, missing, edit);
  const std::string nothing = use == EditUse::kWrite ? "; nothing written" : "";
  CapturedReports reports;
  TExclusiveLock lock(kExclusiveLockName, context.wait_ms);
  const CounterEditResult result = EditCounterFile(lock, missing, edit);
  std::vector<std::string> lines = reports.Take();
  switch (result.status) {
    case CounterEditStatus::kDone:
    case CounterEditStatus::kMissing:
      SayNotes(lines);
      return result;
    case CounterEditStatus::kNoLock:
      throw LockFailure(context, lock, std::move(lines), nothing);
    case CounterEditStatus::kOpenFailed: {
      const int status = IsPermissionError(result.error) ? kExitNoPerm
                         : result.error == ENOENT        ? kExitNoInput
                                                         : kExitIoError;
      throw Failure{status, Reason(lines, "counter file cannot be opened") + nothing};
    }
    case CounterEditStatus::kReadFailed:
      throw Failure{kExitIoError, Reason(lines, "counter file: read failed; nothing written")};
    case CounterEditStatus::kWriteFailed:
      throw Failure{kExitIoError, Reason(lines, "counter file: write failed")};
  }
  throw Failure{kExitIoError, "counter file: unknown outcome"};
}

int StatusAfter(const CounterEditResult& result) { return result.owner_fault ? kExitIoError : kExitOk; }

CounterImage ReadCounters(const Context& context) {
  CounterImage read{};
  EditCounters(context, CounterFileMissing::kLeave, EditUse::kRead,
               [&read](CounterImage& image, const CounterFileFound&) {
                 read = image;
                 return CounterWrite::kNothing;
               });
  return read;
}

}  // namespace tolvexap::ctl
