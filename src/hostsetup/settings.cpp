/*
 * Applies a host's start-up settings to process-wide state and later answers questions about that
 * state. ApplyStartupSettings installs the error sink, the lock tuning and the metrics observer,
 * then the data directory, the log address form and the store. A bad store or log address setting
 * is kept as text while a stricter fallback takes effect, and the host asks for it through
 * StoreProblem or LogAddressProblem. Other functions examine the directory, the beacon, the
 * figures and the shared store on demand. The kept problems and the shared address have no lock,
 * so settings must not be applied while requests run.
 */
#include "hostsetup/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "classlib/environment.h"
#include "classlib/text.h"
#include "counter/counterfile.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "counter/logaddress.h"
#include "counter/metrics.h"
#include "store/redisclient.h"
#include "store/redisstore.h"
#include "store/spool.h"
#include "store/spoolqueue.h"
#include "counter/store.h"
#include "store/storeaddress.h"
#include "web/webapp.h"

namespace tolvexap {
namespace {

std::optional<TDataDirectoryProblem> CheckLockFile() {
  TExclusiveLock lock;
  if (lock.IsOpen()) return std::nullopt;
  // A failed open says why only as a report, and at start-up that line is
  // the reason for refusing. REQUIRES: no other thread reports.
  std::string reason;
  {
    // Catches what the second attempt reports, so that it can become the reason. The first line
    // that is not empty is copied out, because the capture ends with this block.
    TReportCapture capture;
    // Opens it again, and reports why not.
    lock.Lock();
    for (const std::string& line : capture.Lines()) {
      if (reason.empty()) reason = line;
    }
  }
  // Made or mended meanwhile by another process: usable after all.
  if (lock.IsOpen()) return std::nullopt;
  if (reason.empty()) reason = "lock " + LockFilePath(kExclusiveLockName) + ": cannot be opened or created";
  return TDataDirectoryProblem{TDataDirectoryFault::kLockUnusable, reason};
}

// In place of a store that cannot be set up: every hit fails, saying why.
class TUnusableStore final : public TCounterStore {
 public:
  explicit TUnusableStore(std::string reason) : reason_(std::move(reason)) {}
  std::string Count(bool, std::int32_t) override { return Fail(); }
  std::string CountAndLog(bool, std::int32_t, const TDateTime&, const TWebRequest&) override { return Fail(); }
  std::string Read(std::int32_t) override { return Fail(); }
  std::string Describe() const override { return "unusable store"; }

 private:
  // The client gets the text of a zero count instead of an error, and the reason is reported again
  // for each hit.
  std::string Fail() const {
    ReportError(reason_);
    return CounterText(0);
  }
  std::string reason_;
};

std::optional<std::string> g_store_problem;
bool g_store_problem_unreadable = false;
// The shared store's address, for a host's probe at start; none for the file store.
std::optional<TStoreAddress> g_shared_store;

std::uint64_t SpoolLimit(const TStartupSettings& settings) {
  if (settings.spool_limit) return *settings.spool_limit;
  const std::optional<std::string> text = EnvironmentValue("TOLVEXAP_SPOOL_LIMIT");
  if (!text) return kDefaultSpoolLimit;
  if (const std::optional<std::uint64_t> limit = ParseByteSize(*text)) return *limit;
  throw EStoreAddress("TOLVEXAP_SPOOL_LIMIT \"" + *text + "\": expected bytes, or a number with K, M or G");
}

std::size_t SpoolMemory(const TStartupSettings& settings) {
  if (settings.spool_memory) return *settings.spool_memory;
  const std::optional<std::string> text = EnvironmentValue("TOLVEXAP_SPOOL_MEMORY");
  if (!text) return kDefaultSpoolMemory;
  // At most nine digits keep the value at or below 999999999, so std::stoul cannot overflow even
  // where unsigned long has 32 bits. Allowing digits only also keeps out signs and spaces, which
  // stoul would accept: "-1" would come back as a huge number.
  if (!text->empty() && text->size() <= 9 && text->find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<std::size_t>(std::stoul(*text));
  }
  throw EStoreAddress("TOLVEXAP_SPOOL_MEMORY \"" + *text + "\": expected a number of hits");
}

void ApplyStoreSettings(const TStartupSettings& settings) {
  // Cleared first, so that a repeated call with good settings does not leave the problem or the
  // shared address of an earlier call behind.
  g_store_problem.reset();
  g_store_problem_unreadable = false;
  g_shared_store.reset();
  try {
    TStoreAddress address = StoreAddressFrom(settings.store, settings.store_password_file);
    // Read for both kinds of store, so a malformed limit is a store problem even with the file
    // store. SpoolMemory is looked at only for Redis.
    const std::uint64_t limit = SpoolLimit(settings);
    if (address.IsRedis()) {
      // Copied before the address is moved into the store; ProbeStore connects from this copy.
      g_shared_store = address;
      UseStore(std::make_unique<TRedisStore>(std::move(address), TSpoolSettings{true, limit, SpoolMemory(settings)}));
      return;
    }
    // The hosts' file store is their data directory, named as such.
    if (!address.directory.empty()) {
      throw EStoreAddress("store " + address.Text() +
                          ": a host's file store is its data directory; give it with --data-dir or "
                          "TOLVEXAP_DATA_DIR and the store as file:");
    }
    UseStore(nullptr);
  } catch (const EStoreAddress& error) {
    g_store_problem = error.what();
    g_store_problem_unreadable = dynamic_cast<const EStorePasswordUnreadable*>(&error) != nullptr;
    UseStore(std::make_unique<TUnusableStore>(*g_store_problem));
  }
}

std::optional<std::string> g_log_address_problem;

void ApplyLogAddressSetting(const TStartupSettings& settings) {
  g_log_address_problem.reset();
  // A host's own value wins even when it is malformed: it then becomes the problem, and the
  // variable is not consulted.
  const std::optional<std::string> text = settings.log_ip ? settings.log_ip : EnvironmentValue("TOLVEXAP_LOG_IP");
  if (!text) {
    SetLogAddressForm(TLogAddressForm::kFull);
    return;
  }
  if (const std::optional<TLogAddressForm> form = ParseLogAddressForm(*text)) {
    SetLogAddressForm(*form);
    return;
  }
  // Until the host stops, the stricter reading.
  SetLogAddressForm(TLogAddressForm::kNone);
  g_log_address_problem = std::string(settings.log_ip ? "log-ip" : "TOLVEXAP_LOG_IP") + " \"" + *text +
                          "\": expected " + kLogAddressForms;
}

// Leases this process took while the figures could not be reached: their
// return must not take from the machine-wide gauge.
std::atomic<long> g_uncounted_leases{0};

void OnTooBusy() { CountRefusal(TMetricRefusal::k503); }

void OnHandlerTaken() {
  if (TMetricsBlock* block = Metrics()) {
    CountHandlerTaken(block);
  } else {
    g_uncounted_leases.fetch_add(1, std::memory_order_relaxed);
  }
}

void OnHandlerGivenBack() {
  // Returns are matched to leases by number, not by identity. With two handlers out, one of them
  // uncounted, the first return uses up the uncounted one and leaves the gauge alone, and the
  // second goes to the gauge.
  long uncounted = g_uncounted_leases.load(std::memory_order_relaxed);
  while (uncounted > 0) {
    // A failed exchange reloads the count, so the loop tries again with the current value and
    // stops at zero. A plain decrement after the check could let two threads returning at once
    // take it below zero.
    if (g_uncounted_leases.compare_exchange_weak(uncounted, uncounted - 1, std::memory_order_relaxed)) return;
  }
  CountHandlerGivenBack(Metrics());
}

}  // namespace

void ApplyStartupSettings(const TStartupSettings& settings) {
  // Set first, so that whatever the later steps report already goes to the host's sink.
  SetErrorSink(settings.error_sink);
  SetLockYieldRounds(settings.lock_yield_rounds);
  TWebObserver observer;
  observer.too_busy = &OnTooBusy;
  observer.handler_taken = &OnHandlerTaken;
  observer.handler_given_back = &OnHandlerGivenBack;
  TWebApplication::SetObserver(observer);
  if (settings.data_directory) {
    SetDataDirectory(*settings.data_directory);
  } else {
    LoadDataDirectoryFromEnvironment();
  }
  ApplyLogAddressSetting(settings);
  ApplyStoreSettings(settings);
}

std::optional<std::string> LogAddressProblem() { return g_log_address_problem; }

bool IsLogAddressForm(std::string_view text) { return ParseLogAddressForm(text).has_value(); }

const char* LogAddressForms() { return kLogAddressForms; }

const std::string& DataDirectoryInUse() { return DataDirectory(); }

std::optional<std::string> StoreProblem() { return g_store_problem; }
bool StoreProblemIsUnreadableFile() { return g_store_problem_unreadable; }

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t at = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    // Tested before the next digit is added: up to this bound, ten times the value plus 9 still
    // fits in 64 bits. The largest number accepted without a suffix is therefore
    // 18446744073709551609.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  // Stops empty text and a lone suffix such as "K"; at least one digit is needed.
  if (at == 0) return std::nullopt;
  int shift = 0;
  // Only one character may follow the digits. "64M" stops at position 2 of 3 and gives 64 << 20 =
  // 67108864, while "64MB" is refused.
  if (at + 1 == text.size()) {
    switch (text[at]) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: return std::nullopt;
    }
  } else if (at != text.size()) {
    return std::nullopt;
  }
  // Refuses a value whose high bits the shift would push out. For G the shift is 30, so
  // 17179869183 is the largest number that passes.
  if (shift != 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

std::string StoreInUseText() { return StoreInUse().Describe(); }

bool StoreInUseIsRemote() { return StoreInUse().Remote(); }

void StartStore() { StoreInUse().StartWork(); }

void EndStore() { UseStore(nullptr); }

std::optional<TDataDirectoryProblem> CheckDataDirectoryIsThere() {
  const std::string& directory = DataDirectory();
  const std::string named = "data directory " + directory;
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    // Saved at once, because building the strings below may change errno.
    const int error = errno;
    // ENOTDIR means that a parent in the path is not a directory, so nothing can exist there and
    // it counts as missing. Other errors, such as EACCES on a parent, count as no access.
    const bool missing = error == ENOENT || error == ENOTDIR;
    return TDataDirectoryProblem{missing ? TDataDirectoryFault::kMissing : TDataDirectoryFault::kNoAccess,
                                 WithErrno(named, error)};
  }
  if (!S_ISDIR(info.st_mode)) return TDataDirectoryProblem{TDataDirectoryFault::kNotADirectory, named + ": not a directory"};
  return std::nullopt;
}

std::optional<TDataDirectoryProblem> CheckDataDirectory() {
  // The lock file is checked last because that step may create it: a directory that is absent or
  // lacks the needed rights is refused before anything is made in it.
  if (std::optional<TDataDirectoryProblem> absent = CheckDataDirectoryIsThere()) return absent;
  const std::string& directory = DataDirectory();
  const std::string named = "data directory " + directory;
  // The effective user's rights, as every later open will see them.
  if (::faccessat(AT_FDCWD, directory.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    const int error = errno;
    return TDataDirectoryProblem{
        TDataDirectoryFault::kNoAccess,
        WithErrno(named + ": not readable, writable and searchable by uid " + std::to_string(::geteuid()), error)};
  }
  return CheckLockFile();
}

std::optional<std::string> CheckBeacon() {
  const std::string path = BeaconPath();
  const std::string named = "beacon image " + path;
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes and a dangling one is reported
  // as missing.
  if (::stat(path.c_str(), &info) != 0) return WithErrno(named, errno);
  if (!S_ISREG(info.st_mode)) return named + ": not a regular file";
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return WithErrno(named + ": not readable", errno);
  return std::nullopt;
}

void CountHostRefusal(int status) { CountRefusal(RefusalFor(status)); }

namespace {

// The data directory as a hit needs it: there, a directory, usable by this
// user. Makes nothing.
std::optional<std::string> DataDirectoryUnusable() {
  if (const std::optional<TDataDirectoryProblem> absent = CheckDataDirectoryIsThere()) return absent->reason;
  const std::string& directory = DataDirectory();
  if (::faccessat(AT_FDCWD, directory.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return WithErrno("data directory " + directory + ": not readable, writable and searchable by uid " +
                         std::to_string(::geteuid()),
                     errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MetricsText(bool file_store) {
  const TMetricsBlock* block = Metrics();
  if (block == nullptr) return std::nullopt;
  // A copy of the figures: the store state set below changes this answer only, not what other
  // processes read.
  MetricsSnapshot snapshot = ReadMetrics(block);
  // The file store is up while its directory is usable; calls of a shared
  // store used here before must not speak for it.
  if (file_store) snapshot.store_state = DataDirectoryUnusable() ? kStoreDown : kStoreUp;
  return FormatPrometheus(snapshot);
}

std::optional<std::string> MetricsText() { return MetricsText(!StoreInUseIsRemote()); }

std::optional<std::string> ProbeStore() {
  if (!g_shared_store) return std::nullopt;
  try {
    TRedisLink link(*g_shared_store);
    // There are two ways to fail: Redis answers PING with an error, or the link throws. Both
    // become one line that names the store.
    const TRedisReply reply = link.Command({"PING"});
    if (reply && IsError(*reply)) return "store " + g_shared_store->Text() + ": " + ErrorLine(*reply);
    return std::nullopt;
  } catch (const std::exception& error) {
    return "store " + g_shared_store->Text() + ": " + error.what();
  }
}

std::optional<std::string> HealthProblem() {
  // The first problem found is the answer. The directory comes before the lock file because the
  // lock file lives in it, so a missing directory is named as such and not as an unusable lock.
  if (std::optional<std::string> problem = DataDirectoryUnusable()) return problem;
  const TMetricsBlock* block = Metrics();
  if (block == nullptr) return "lock " + LockFilePath(kExclusiveLockName) + ": cannot be used";
  if (g_store_problem) return g_store_problem;
  // Goes by the recorded state and makes no call itself, so a store that has recovered still
  // counts as down until a later call updates that state.
  if (StoreInUseIsRemote() && ReadMetrics(block).store_state == kStoreDown) {
    return "store " + StoreInUseText() + ": its last call failed; hits wait in the spool";
  }
  return std::nullopt;
}

}  // namespace tolvexap
