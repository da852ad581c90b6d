// What a host may tune, in one place: each host fills these settings at
// start-up, before the first request, and includes nothing else of the
// counter code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "classlib/hostlog.h"

namespace tolvexap {

// For hosts that run many more lock takers than cores, such as httpd's
// workers: a waiter whose spin ran out yields its CPU this many times before
// it sleeps, since there a sleeper's wake-up costs more than the few
// microseconds the lock is held.
inline constexpr int kManyTakersYieldRounds = 50;

struct TStartupSettings {
  // The data directory; unset: TOLVEXAP_DATA_DIR, else the built-in default.
  std::optional<std::string> data_directory;
  // Where failures kept from the client are reported; nullptr: standard error.
  ErrorSink error_sink = nullptr;
  // 0: a waiter sleeps as soon as its spin runs out.
  int lock_yield_rounds = 0;
  // Where the counters and the log live: "file:" (the data directory) or a
  // Redis address; unset: TOLVEXAP_STORE, else "file:".
  std::optional<std::string> store = std::nullopt;
  // The file holding the store's password; unset:
  // TOLVEXAP_STORE_PASSWORD_FILE, else none.
  std::optional<std::string> store_password_file = std::nullopt;
  // The largest size of the spool of hits the shared store did not take,
  // in bytes; unset: TOLVEXAP_SPOOL_LIMIT ("512M", "1G", bytes), else 1 GiB.
  std::optional<std::uint64_t> spool_limit = std::nullopt;
  // How much of the client's address the access log keeps: "full",
  // "truncated" or "none"; unset: TOLVEXAP_LOG_IP, else "full".
  std::optional<std::string> log_ip = std::nullopt;
  // How many hits wait in memory while the spool cannot be written (a full
  // disk); unset: TOLVEXAP_SPOOL_MEMORY, else 10000.
  std::optional<std::size_t> spool_memory = std::nullopt;
};

// "1073741824", "512K", "64M", "1G" (powers of 1024), or nothing.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

// Applies the settings to the whole process. REQUIRES: no request is in
// progress.
void ApplyStartupSettings(const TStartupSettings& settings);

// The data directory in force.
const std::string& DataDirectoryInUse();

// Why the store setting cannot be used (a malformed address, an unknown
// scheme, an unreadable password file), for a host that then refuses to
// start; nothing when it can. Meanwhile every hit fails and says why.
std::optional<std::string> StoreProblem();
// Whether text is a form log_ip takes, and the forms it takes, for a
// host's own options.
bool IsLogAddressForm(std::string_view text);
const char* LogAddressForms();
// Why the log_ip setting cannot be used, naming where it came from, for a
// host that then refuses to start; nothing when it can. Meanwhile the log
// keeps no address ("-").
std::optional<std::string> LogAddressProblem();
// The store in force as an operator names it, without the password.
std::string StoreInUseText();
// The store in force is reached over the network (see TCounterStore::Remote).
bool StoreInUseIsRemote();
// Starts the store's own work in this process (the spool's replay thread),
// so that a spool left by a process gone is replayed before any hit comes.
// In the process that serves, as the user that serves.
void StartStore();
// Ends the store's own work (the spool's replay thread) before the process
// ends. REQUIRES: no request is in progress, nor any to come.
void EndStore();
// StoreProblem() is a password file that could not be read at all
// (missing, not a regular file, no access), not a bad setting.
bool StoreProblemIsUnreadableFile();

// Why the data directory in force cannot serve, for a host that would rather
// refuse to start than answer 000000000 to every hit. Running, the same
// faults only fail the requests they meet.
enum class TDataDirectoryFault {
  kMissing,        // nothing at that path
  kNotADirectory,  // something else than a directory is there
  kNoAccess,       // this process may not read, write or search it
  kLockUnusable,   // the lock file cannot be opened or made
};
struct TDataDirectoryProblem {
  TDataDirectoryFault fault;
  std::string reason;  // one line naming the path and what is wrong
};
// Makes the lock file when there is none, as the first hit would.
// REQUIRES: no request is in progress.
std::optional<TDataDirectoryProblem> CheckDataDirectory();
// Only whether something is there and is a directory: what a process that
// is not yet the user who serves (httpd's root parent) can tell. Makes
// nothing.
std::optional<TDataDirectoryProblem> CheckDataDirectoryIsThere();

// Why the beacon image of the data directory cannot be sent, or nothing.
std::optional<std::string> CheckBeacon();

// The machine-wide figures kept in the data directory's lock file.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4";
// A request the host refused itself (400, 413, 431, 503); other statuses
// are not counted.
void CountHostRefusal(int status);
// The figures in the Prometheus text format; none when the lock file cannot
// be used. The store is the file store (store_up: its data directory is
// usable) or a shared one (store_up: its last call); unsaid, the store in use.
std::optional<std::string> MetricsText();
std::optional<std::string> MetricsText(bool file_store);

// Why the shared store in use does not answer now (it is down, refuses the
// password, does not answer within its time-outs), in one line without the
// password; nothing when it answers, or for the file store. Connects once.
std::optional<std::string> ProbeStore();

// Why this host cannot count now, in one line, or nothing: the data
// directory missing or not usable by this user, the lock file unusable, the
// store setting unusable, or the shared store's last call failed. Makes
// nothing and reports nothing, so it may run beside requests.
std::optional<std::string> HealthProblem();

}  // namespace tolvexap
