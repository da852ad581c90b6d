#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "counter/filestoreadmin.h"
#include "hostsetup/binding.h"
#include "hostsetup/settings.h"
#include "store/spoolreplay.h"
#include "ctl/ctl.h"
#include "ctl/output.h"

namespace tolvexap::ctl {

void AddStatsCommands(CLI::App& app, Context& context, std::function<int()>& run) {
  CLI::App* stats = app.add_subcommand(
      "stats",
      "Print the figures every server using the data directory keeps (requests by action, failures, lock waits, "
      "refusals, handlers in use) in the Prometheus text format. Needs no lock.");
  stats->callback([&context, &run] {
    run = [&context] {
      // store_up speaks of the store this run names: a shared one (the
      // servers' last call), or the data directory.
      const bool file_store = dynamic_cast<const TReplayTarget*>(context.store.get()) == nullptr;
      const std::optional<std::string> text = MetricsText(file_store);
      if (!text) {
        // A user who may not take the lock is told who may, and the line to run.
        UsableDataDirectory(context.data_dir);
        throw Failure{kExitNoPerm, "the lock file of " + context.data_dir + " cannot be used"};
      }
      WriteOut(*text);
      return kExitOk;
    };
  });
}

}  // namespace tolvexap::ctl
