// The command line of tolvexap-server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "embedded/server.h"
#include "hostsetup/exitstatus.h"

namespace tolvexap::embedded {

// Exit statuses: one table with tolvexapctl's (hostsetup/exitstatus.h).
inline constexpr int kExitStopped = kExitOk;             // stopped by SIGINT or SIGTERM; also --help, --version
inline constexpr int kExitCannotServe = kExitUnavailable;  // the address cannot be listened on
inline constexpr int kExitNoDataDirectory = kExitNoInput;  // nothing at the data directory's path
inline constexpr int kExitNotADirectory = kExitNoInput;    // the path names something else than a directory
using tolvexap::kExitCantCreate;
using tolvexap::kExitNoInput;
using tolvexap::kExitNoPerm;
using tolvexap::kExitUsage;

struct CommandLine {
  ServerOptions server;
  std::optional<std::string> data_dir;  // --data-dir, over the environment
  std::optional<std::string> store;     // --store, over TOLVEXAP_STORE
  std::optional<std::string> store_password_file;  // --store-password-file, over TOLVEXAP_STORE_PASSWORD_FILE
  std::optional<std::uint64_t> spool_limit;        // --spool-limit, over TOLVEXAP_SPOOL_LIMIT
  std::optional<std::string> log_ip;               // --log-ip, over TOLVEXAP_LOG_IP
  std::optional<std::size_t> spool_memory;         // --spool-memory, over TOLVEXAP_SPOOL_MEMORY
  bool max_connections_given = false;   // else the default, which the open-file limit may cut short unsaid
};

struct ParsedCommandLine {
  CommandLine line;
  std::optional<int> exit_code;  // set: --help, --version or a usage error, already written
};

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace tolvexap::embedded
