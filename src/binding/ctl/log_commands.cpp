#include <CLI/CLI.hpp>

#include "binding/ctl/ctl.h"

namespace tolvexap::ctl {

void AddLogCommands(CLI::App& /*app*/, Context& /*context*/, std::function<int()>& /*run*/) {}

}  // namespace tolvexap::ctl
