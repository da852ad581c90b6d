#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "hostsetup/binding.h"
#include "ctl/ctl.h"

namespace tolvexap::ctl {

void AddStatsCommands(CLI::App& app, Context& context, std::function<int()>& run) {
  CLI::App* stats = app.add_subcommand(
      "stats",
      "Print the figures every server using the data directory keeps (requests by action, failures, lock waits, "
      "refusals, handlers in use) in the Prometheus text format. Needs no lock.");
  stats->callback([&context, &run] {
    run = [&context] {
      const std::optional<std::string> text = MetricsText();
      if (!text) throw Failure{kExitNoPerm, "the lock file of " + context.data_dir + " cannot be used"};
      std::fwrite(text->data(), 1, text->size(), stdout);
      return kExitOk;
    };
  });
}

}  // namespace tolvexap::ctl
