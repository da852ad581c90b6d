#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "counter/filestoreadmin.h"
#include "hostsetup/binding.h"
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
      const std::optional<std::string> text = MetricsText();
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
