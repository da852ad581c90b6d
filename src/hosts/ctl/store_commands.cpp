// "store copy": the counters (all 256 slots as they stand) and every month's
// log of one store written to another, file to Redis, Redis to file, or
// between two of either. A log file is cut into records at each closing
// empty line, a torn tail kept as a last record, so that a month copied
// there and back is the same bytes. A file target is written under the
// servers' lock, through the same safe opening as theirs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/counter_access.h"
#include "ctl/ctl.h"
#include "ctl/store_access.h"
#include "classlib/hostlog.h"
#include "counter/counterfile.h"
#include "counter/datadir.h"
#include "counter/datafile.h"
#include "counter/exclusive.h"
#include "counter/posixfile.h"

namespace tolvexap::ctl {
namespace {

// Records go to the target in batches: few round trips to a Redis store,
// short holdings of a file store's lock.
constexpr std::size_t kBatchRecords = 1000;
constexpr std::size_t kBatchBytes = 1 << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

struct CopyOptions {
  std::string from;
  std::string to;
  std::optional<std::string> from_password_file;
  std::optional<std::string> to_password_file;
  bool force = false;
};

bool IsMonthLogName(const std::string& name) {
  if (name.size() != 12 || name.rfind("a_", 0) != 0 || name.substr(8) != ".log") return false;
  return std::all_of(name.begin() + 2, name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The process's data directory set to `directory` for a scope: the lock,
// the counter file and the logs are named from it.
class InDataDirectory {
 public:
  explicit InDataDirectory(const std::string& directory) : previous_(DataDirectory()) {
    if (previous_ != directory) SetDataDirectory(directory);
  }
  ~InDataDirectory() {
    if (DataDirectory() != previous_) SetDataDirectory(previous_);
  }
  InDataDirectory(const InDataDirectory&) = delete;
  InDataDirectory& operator=(const InDataDirectory&) = delete;

 private:
  const std::string previous_;
};

// One end of a copy.
class Side {
 public:
  virtual ~Side() = default;
  // As it may be printed: never a password.
  virtual std::string Name() const = 0;
  // What tells two stores apart.
  virtual std::string Identity() const = 0;
  // Fails (one line, a status) when this user cannot use it.
  virtual void CheckUsable() = 0;
  // Neither counters nor any month's log.
  virtual bool Empty() = 0;
  // Removes the counters and every month's log.
  virtual void Clear() = 0;
  // nullopt: there are no counters.
  virtual std::optional<CounterImage> ReadCounters() = 0;
  virtual void WriteCounters(const CounterImage& image) = 0;
  virtual std::vector<std::string> Months() = 0;
  virtual void ReadRecords(const std::string& yyyymm, const std::function<void(std::string_view)>& record) = 0;
  virtual void AppendRecords(const std::string& yyyymm, const std::vector<std::string>& records) = 0;
  // 74 when a file made by root could not be given to the directory's owner.
  virtual int Status() const { return kExitOk; }
};

class FileSide final : public Side {
 public:
  explicit FileSide(Context context) : context_(std::move(context)) {}

  std::string Name() const override { return "file:" + context_.data_dir; }
  std::string Identity() const override {
    char* real = ::realpath(context_.data_dir.c_str(), nullptr);
    const std::string path = real != nullptr ? real : context_.data_dir;
    std::free(real);
    return "file:" + path;
  }
  void CheckUsable() override { UsableDataDirectory(context_); }

  bool Empty() override {
    struct stat info {};
    return ::lstat(JoinPath(context_.data_dir, "cntfile").c_str(), &info) != 0 && LogNames().empty();
  }

  void Clear() override {
    HoldingLock([this] {
      for (const std::string& name : LogNames()) Remove(JoinPath(context_.data_dir, name));
      Remove(CounterFilePath());
    });
  }

  std::optional<CounterImage> ReadCounters() override {
    InDataDirectory in(context_.data_dir);
    CounterImage read{};
    const CounterEditResult result =
        EditCounters(context_, CounterFileMissing::kLeave, EditUse::kRead,
                     [&read](CounterImage& image, const CounterFileFound&) {
                       read = image;
                       return CounterWrite::kNothing;
                     });
    if (result.status == CounterEditStatus::kMissing) return std::nullopt;
    return read;
  }

  void WriteCounters(const CounterImage& image) override {
    InDataDirectory in(context_.data_dir);
    const CounterEditResult result =
        EditCounters(context_, CounterFileMissing::kCreate, EditUse::kWrite,
                     [&image](CounterImage& file, const CounterFileFound&) {
                       file = image;
                       return CounterWrite::kImageTrim;
                     });
    owner_fault_ = owner_fault_ || result.owner_fault;
  }

  std::vector<std::string> Months() override {
    std::vector<std::string> months;
    for (const std::string& name : LogNames()) months.push_back(name.substr(2, 6));
    return months;
  }

  void ReadRecords(const std::string& yyyymm, const std::function<void(std::string_view)>& record) override {
    const std::string path = LogPath(yyyymm);
    // Non-blocking: a FIFO in its place must not hang the copy.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) throw Failure{kExitNoInput, WithErrno("access log " + path + ": cannot be opened", errno)};
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) throw Failure{kExitIoError, WithErrno("access log " + path, errno)};
    if (!S_ISREG(info.st_mode)) throw Failure{kExitNoInput, "access log " + path + ": not a regular file"};
    RecordSplitter splitter(record);
    char block[65536];
    for (;;) {
      const ssize_t got = ::read(fd.Get(), block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Failure{kExitIoError, WithErrno("access log " + path + ": read failed", errno)};
      if (got == 0) break;
      splitter.Feed(std::string_view(block, static_cast<std::size_t>(got)));
    }
    splitter.Finish();
  }

  // Each batch in one holding of the lock, appended as the servers append
  // a record, so that a record of theirs meanwhile falls between batches.
  void AppendRecords(const std::string& yyyymm, const std::vector<std::string>& records) override {
    std::string bytes;
    for (const std::string& record : records) bytes += record;
    const std::string path = LogPath(yyyymm);
    HoldingLock([&] {
      DataFile file;
      DataFileFault owner_fault;
      if (const DataFileFault fault = OpenDataFile(path, O_APPEND, true, file, owner_fault)) {
        throw Failure{fault.error == EACCES || fault.error == EPERM ? kExitNoPerm : kExitIoError,
                      WithErrno("access log " + path + ": " + fault.what, fault.error)};
      }
      if (owner_fault) {
        SayNotes({WithErrno("access log " + path + ": " + owner_fault.what, owner_fault.error)});
        owner_fault_ = true;
      }
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t put = ::write(file.fd.Get(), rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
          throw Failure{kExitIoError, WithErrno("access log " + path + ": write failed", put < 0 ? errno : ENOSPC)};
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
      }
    });
  }

  int Status() const override { return owner_fault_ ? kExitIoError : kExitOk; }

 private:
  std::string LogPath(const std::string& yyyymm) const { return JoinPath(context_.data_dir, "a_" + yyyymm + ".log"); }

  // The a_YYYYMM.log names of the directory, in order.
  std::vector<std::string> LogNames() const {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(context_.data_dir.c_str()), &::closedir);
    if (!listing) throw Failure{kExitNoInput, WithErrno("data directory " + context_.data_dir + ": cannot be listed", errno)};
    while (const dirent* entry = ::readdir(listing.get())) {
      if (IsMonthLogName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static void Remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw Failure{kExitIoError, WithErrno(path + ": cannot be removed", errno)};
    }
  }

  // Runs `work` holding the servers' lock, for at most --wait.
  template <class Work>
  void HoldingLock(Work work) {
    InDataDirectory in(context_.data_dir);
    std::vector<std::string> lines;
    {
      CapturedReports reports;
      TExclusiveLock lock(kExclusiveLockName, context_.wait_ms);
      {
        TExclusiveLockHolder held(lock);
        if (held.Held()) {
          work();
          return;
        }
      }
      lines = reports.Take();
      const std::string path = LockFilePath(kExclusiveLockName);
      if (lock.IsOpen()) {
        SayNotes(lines);
        throw Failure{kExitTempFail, "lock " + path + ": not obtained within " + WaitText(context_.wait_ms) +
                                         " s (--wait): the servers or another tool hold it"};
      }
    }
    std::string reason = lines.empty() ? "lock: not obtained" : lines.back();
    if (!lines.empty()) lines.pop_back();
    SayNotes(lines);
    throw Failure{reason.find(ErrnoText(EACCES)) != std::string::npos ? kExitNoPerm : kExitIoError, reason};
  }

  Context context_;
  bool owner_fault_ = false;
};

class RedisSide final : public Side {
 public:
  explicit RedisSide(Context context) : context_(std::move(context)) {}

  std::string Name() const override { return context_.store.Text(); }
  std::string Identity() const override {
    const TStoreAddress& a = context_.store;
    const std::string server =
        a.kind == TStoreAddress::Kind::kRedisUnix ? "unix:" + a.socket_path : a.host + ":" + std::to_string(a.port);
    return "redis:" + server + "/" + std::to_string(a.db) + "/" + a.prefix;
  }
  void CheckUsable() override {}

  bool Empty() override {
    return OnRedis(context_, [](TRedisStore& store) { return store.Empty(); });
  }
  void Clear() override {
    OnRedis(context_, [](TRedisStore& store) { store.Clear(); });
  }

  std::optional<CounterImage> ReadCounters() override {
    const auto fields = OnRedis(context_, [](TRedisStore& store) { return store.ReadCounterFields(); });
    if (!fields) return std::nullopt;
    return ImageOfFields(*fields);
  }

  // Every field as its slot stands, never-counted slots as empty text, so
  // that the copy back is the same bytes; again while hits change a field.
  void WriteCounters(const CounterImage& image) override {
    std::vector<std::size_t> cut;
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
      if (SlotHasBytesPastText(image.data() + slot * kSlotSize)) cut.push_back(slot);
    }
    if (!cut.empty()) {
      std::string slots;
      for (const std::size_t slot : cut) slots += (slots.empty() ? "" : ", ") + std::to_string(slot);
      SayNotes({(cut.size() == 1 ? "slot " : "slots ") + slots + ": bytes past the text's NUL not carried to " +
                Name() + ", which keeps a slot's text only"});
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(context_.wait_ms);
    for (;;) {
      const auto fields = OnRedis(context_, [](TRedisStore& store) { return store.ReadCounterFields(); });
      std::vector<TRedisStore::FieldChange> changes;
      for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
        changes.push_back({slot, fields ? (*fields)[slot] : std::nullopt, FieldOfSlot(image.data() + slot * kSlotSize)});
      }
      const bool existed = fields.has_value();
      if (OnRedis(context_, [&](TRedisStore& store) { return store.CompareAndSetFields(existed, changes); })) return;
      if (Clock::now() >= deadline) {
        throw Failure{kExitTempFail, "counters of " + Name() + ": changed by hits at every try within " +
                                         WaitText(context_.wait_ms) + " s (--wait)"};
      }
    }
  }

  std::vector<std::string> Months() override {
    return OnRedis(context_, [](TRedisStore& store) { return store.LogMonths(); });
  }
  void ReadRecords(const std::string& yyyymm, const std::function<void(std::string_view)>& record) override {
    OnRedis(context_, [&](TRedisStore& store) { store.ReadLogRecords(yyyymm, record); });
  }
  void AppendRecords(const std::string& yyyymm, const std::vector<std::string>& records) override {
    OnRedis(context_, [&](TRedisStore& store) { store.AppendLogRecords(yyyymm, records); });
  }

 private:
  Context context_;
};

std::unique_ptr<Side> MakeSide(const Context& context, const std::string& text, const std::string& what,
                               const std::optional<std::string>& password_file) {
  Context side;
  side.wait_ms = context.wait_ms;
  side.store = ToolStoreAddress(text, what, context.wait_ms);
  if (!side.store.IsRedis()) {
    side.data_dir = side.store.directory.empty() ? context.data_dir : side.store.directory;
    side.store.directory.clear();
    return std::make_unique<FileSide>(std::move(side));
  }
  AddStorePassword(side.store, password_file);
  return std::make_unique<RedisSide>(std::move(side));
}

// Records copied, on standard error while it is a terminal.
class CopyProgress {
 public:
  CopyProgress() : shown_(::isatty(STDERR_FILENO) == 1) {}
  ~CopyProgress() {
    if (drawn_) std::fputs("\r\033[K", stderr);
  }
  CopyProgress(const CopyProgress&) = delete;
  CopyProgress& operator=(const CopyProgress&) = delete;

  void Update(const std::string& month, std::uint64_t records) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < kProgressInterval) return;
    last_ = now;
    drawn_ = true;
    std::fprintf(stderr, "\r\033[Ktolvexapctl: copying %s: %llu records", month.c_str(),
                 static_cast<unsigned long long>(records));
  }
  void Done(const std::string& month, std::uint64_t records) {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[Ktolvexapctl: copied %s: %llu records\n", month.c_str(),
                 static_cast<unsigned long long>(records));
    drawn_ = false;
  }

 private:
  const bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

int RunCopy(const Context& context, const CopyOptions& options) {
  const std::unique_ptr<Side> from =
      MakeSide(context, options.from, "--from", options.from_password_file ? options.from_password_file
                                                                           : context.password_file);
  const std::unique_ptr<Side> to =
      MakeSide(context, options.to, "--to", options.to_password_file ? options.to_password_file : context.password_file);
  if (from->Identity() == to->Identity()) {
    throw Failure{kExitUsage, "store copy: --from and --to both name " + from->Name() + "; nothing written"};
  }
  from->CheckUsable();
  to->CheckUsable();
  if (!to->Empty() && !options.force) {
    throw Failure{kExitCantCreate, "store copy: " + to->Name() +
                                       " already holds counters or logs; give --force to replace them; nothing "
                                       "written"};
  }
  // Everything of the source that can fail early is read before the target
  // is touched.
  const std::optional<CounterImage> counters = from->ReadCounters();
  const std::vector<std::string> months = from->Months();
  if (options.force) to->Clear();
  if (counters) to->WriteCounters(*counters);

  CopyProgress progress;
  std::uint64_t total = 0;
  for (const std::string& month : months) {
    std::uint64_t copied = 0;
    std::vector<std::string> batch;
    std::size_t batch_bytes = 0;
    const auto flush = [&] {
      if (batch.empty()) return;
      to->AppendRecords(month, batch);
      copied += batch.size();
      batch.clear();
      batch_bytes = 0;
      progress.Update(month, copied);
    };
    from->ReadRecords(month, [&](std::string_view record) {
      batch.emplace_back(record);
      batch_bytes += record.size();
      if (batch.size() >= kBatchRecords || batch_bytes >= kBatchBytes) flush();
    });
    flush();
    progress.Done(month, copied);
    total += copied;
  }
  std::string text = "copied " + from->Name() + " to " + to->Name() + ": " +
                     (counters ? "256 counters" : "no counters (none there)") + ", " + std::to_string(months.size()) +
                     " month" + (months.size() == 1 ? "" : "s") + " of log, " + std::to_string(total) + " record" +
                     (total == 1 ? "" : "s") + "\n";
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0) throw Failure{kExitIoError, WithErrno("standard output: write failed", errno)};
  return to->Status();
}

}  // namespace

void AddStoreCommands(CLI::App& app, Context& context, std::function<int()>& run) {
  CLI::App* store = app.add_subcommand("store", "Copy a store's counters and logs to another store");
  store->require_subcommand(1);

  auto options = std::make_shared<CopyOptions>();
  CLI::App* copy = store->add_subcommand(
      "copy",
      "Copy the counters (all 256 slots as they stand) and every month's log from one store to another: "
      "file to Redis, Redis to file, or Redis to Redis under another prefix. A target that holds counters or "
      "any log is refused (exit status 73) unless --force, which first removes them. Stop the servers of both "
      "first: hits counted on the source meanwhile are not carried over. Progress goes to standard error on a "
      "terminal.");
  copy->add_option("--from", options->from, "The store to copy (an address as for --store)")
      ->type_name("STORE")
      ->required();
  copy->add_option("--to", options->to, "The store to write (an address as for --store)")
      ->type_name("STORE")
      ->required();
  copy->add_option("--from-password-file", options->from_password_file,
                   "The source's password file; default: --store-password-file")
      ->type_name("FILE");
  copy->add_option("--to-password-file", options->to_password_file,
                   "The target's password file; default: --store-password-file")
      ->type_name("FILE");
  copy->add_flag("--force", options->force, "Replace whatever counters and logs the target holds");
  copy->callback([&context, &run, options] { run = [&context, options] { return RunCopy(context, *options); }; });
}

}  // namespace tolvexap::ctl
