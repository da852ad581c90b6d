// tolvexapctl: the operator's tool for the counters and the logs of a store
// (the file store of a data directory, or a Redis store). Shared by its
// subcommands: the exit statuses, the output formats, and the context every
// subcommand runs in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "counter/storeadmin.h"
#include "hostsetup/exitstatus.h"

namespace CLI {
class App;
}

namespace tolvexap::ctl {

// Exit statuses: one table with the server's (hostsetup/exitstatus.h).
using tolvexap::kExitCantCreate;
using tolvexap::kExitDataError;
using tolvexap::kExitFindings;
using tolvexap::kExitInternal;
using tolvexap::kExitIoError;
using tolvexap::kExitNoInput;
using tolvexap::kExitNoPerm;
using tolvexap::kExitOk;
using tolvexap::kExitTempFail;
using tolvexap::kExitUnavailable;
using tolvexap::kExitUsage;

enum class Format { kText, kCsv, kJson };

// What every subcommand sees, filled from the global options before it runs.
struct Context {
  std::string data_dir;          // --data-dir, else TOLVEXAP_DATA_DIR, else the built-in default
  std::uint32_t wait_ms = 10000;  // --wait: how long to wait for the lock, or to retry an edit
  // --store, else TOLVEXAP_STORE, else the file store of data_dir.
  std::shared_ptr<TStoreAdmin> store;
  // --store-password-file, else TOLVEXAP_STORE_PASSWORD_FILE: for the
  // stores store copy names.
  std::optional<std::string> password_file;

  // What the stores this run uses are told: --wait, and where notes go.
  TStoreAdminOptions StoreOptions() const;
};

// --wait as said in a message: "10", "0.2".
std::string WaitText(std::uint32_t ms);

// The exit status of a store's failure.
int StatusOf(EStoreAdmin::Fault fault);

// A failure that ends the tool: one line on standard error, then `status`.
struct Failure {
  int status;
  std::string message;
};

// Registers the counter subcommands (get, list, set, reset, export, import,
// check, repair) on app. Each sets `run` to what it does once parsed.
void AddCounterCommands(CLI::App& app, Context& context, std::function<int()>& run);
// Registers "log summary", "log check", "log export" and "log report".
void AddLogCommands(CLI::App& app, Context& context, std::function<int()>& run);
// Registers "stats": the machine-wide figures.
void AddStatsCommands(CLI::App& app, Context& context, std::function<int()>& run);
// Registers "store copy".
void AddStoreCommands(CLI::App& app, Context& context, std::function<int()>& run);
// Registers "spool status", "spool replay" and "spool drop".
void AddSpoolCommands(CLI::App& app, Context& context, std::function<int()>& run);

}  // namespace tolvexap::ctl
