// "store copy": the counters (all 256 slots as they stand) and every month's
// log of one store written to another, file to Redis, Redis to file, or
// between two of either. A log file is cut into records at each closing
// empty line, a torn tail kept as a last record, so that a month copied
// there and back is the same bytes. A file target is written under the
// servers' lock, through the same safe opening as theirs.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/ctl.h"
#include "ctl/output.h"
#include "classlib/hostlog.h"
#include "counter/counterfile.h"
#include "counter/storeadmin.h"
#include "hostsetup/adminsetup.h"

namespace tolvexap::ctl {
namespace {

// Records go to the target in batches: few round trips to a Redis store,
// short holdings of a file store's lock.
constexpr std::size_t kBatchRecords = 1000;
constexpr std::size_t kBatchBytes = 1 << 20;

struct CopyOptions {
  std::string from;
  std::string to;
  std::optional<std::string> from_password_file;
  std::optional<std::string> to_password_file;
  bool force = false;
};

// Records copied, on standard error while it is a terminal.
class CopyProgress {
 public:
  CopyProgress() : line_(::isatty(STDERR_FILENO) == 1) {}

  void Update(const std::string& month, std::uint64_t records) {
    if (line_.Due()) line_.Draw(Text("copying", month, records));
  }
  void Done(const std::string& month, std::uint64_t records) { line_.Finish(Text("copied", month, records)); }

 private:
  // As printf's %s showed the month: up to a NUL.
  static std::string Text(std::string_view verb, const std::string& month, std::uint64_t records) {
    return "tolvexapctl: " + std::string(verb) + " " + month.c_str() + ": " + std::to_string(records) + " records";
  }

  TProgressLine line_;
};

int RunCopy(const Context& context, const CopyOptions& options) {
  const TStoreAdminOptions store_options = context.StoreOptions();
  const std::unique_ptr<TStoreAdmin> from =
      MakeStoreAdmin(options.from, "--from",
                     options.from_password_file ? options.from_password_file : context.password_file,
                     context.data_dir, store_options);
  const std::unique_ptr<TStoreAdmin> to =
      MakeStoreAdmin(options.to, "--to", options.to_password_file ? options.to_password_file : context.password_file,
                     context.data_dir, store_options);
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
  const std::vector<std::string> months = from->LogMonths();
  if (options.force) to->Clear();
  if (counters) to->ReplaceCounters(*counters);

  CopyProgress progress;
  std::uint64_t total = 0;
  for (const std::string& month : months) {
    std::uint64_t copied = 0;
    std::vector<std::string> batch;
    std::size_t batch_bytes = 0;
    const auto flush = [&] {
      if (batch.empty()) return;
      to->AppendLogRecords(month, batch);
      copied += batch.size();
      batch.clear();
      batch_bytes = 0;
      progress.Update(month, copied);
    };
    from->ReadLogRecords(month, [&](std::string_view record) {
      batch.emplace_back(record);
      batch_bytes += record.size();
      if (batch.size() >= kBatchRecords || batch_bytes >= kBatchBytes) flush();
    });
    flush();
    progress.Done(month, copied);
    total += copied;
  }
  std::string text = "copied " + from->Name() + " to " + to->Name() + ": " +
                     (counters ? "256 counters" : "no counters (none there)") + ", " + Plural(months.size(), "month") +
                     " of log, " + Plural(total, "record") + "\n";
  WriteOut(text);
  return to->OwnerFault() ? kExitIoError : kExitOk;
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
