// The command line of tolvexap-server.
#pragma once

#include <optional>
#include <string>

#include "binding/embedded/server.h"

namespace tolvexap::embedded {

struct CommandLine {
  ServerOptions server;
  std::optional<std::string> data_dir;  // --data-dir, over the environment
  bool max_connections_given = false;   // else the default, which the open-file limit may cut short unsaid
};

struct ParsedCommandLine {
  CommandLine line;
  std::optional<int> exit_code;  // set: --help, --version or a usage error, already printed
};

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace tolvexap::embedded
