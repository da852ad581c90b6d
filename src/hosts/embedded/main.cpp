// tolvexap-server: the hit counter behind a small HTTP/1.1 server.
#include <sys/resource.h>

#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "hostsetup/binding.h"
#include "embedded/options.h"
#include "embedded/server.h"
#include "embedded/service_notify.h"

namespace {

using tolvexap::ReportError;

// The data directory is read once, here, before any request.
tolvexap::TStartupSettings StartupSettings(const tolvexap::embedded::CommandLine& line) {
  tolvexap::TStartupSettings settings;
  if (line.data_dir) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(*line.data_dir, ignored);
    settings.data_directory = absolute.empty() ? *line.data_dir : absolute.string();
  }
  settings.store = line.store;
  settings.store_password_file = line.store_password_file;
  settings.spool_limit = line.spool_limit;
  settings.log_ip = line.log_ip;
  settings.spool_memory = line.spool_memory;
  return settings;
}

// A data directory that cannot serve would answer 000000000 to every hit:
// better not to start, say what to mend, and tell the faults apart by the
// exit status.
struct Refusal {
  int status;
  const char* advice;
};

Refusal RefusalFor(tolvexap::TDataDirectoryFault fault) {
  using tolvexap::TDataDirectoryFault;
  using namespace tolvexap::embedded;
  switch (fault) {
    case TDataDirectoryFault::kMissing:
      return {kExitNoDataDirectory, "create it (the server never does), owned by the server's user"};
    case TDataDirectoryFault::kNotADirectory:
      return {kExitNotADirectory, "name a directory with --data-dir or TOLVEXAP_DATA_DIR"};
    case TDataDirectoryFault::kNoAccess:
      return {kExitNoPerm, "it must be writable by the server's user"};
    case TDataDirectoryFault::kLockUnusable:
      break;
  }
  return {kExitCantCreate, "while nothing counts in this directory it may be removed, and the next start makes it"};
}

std::optional<int> RefuseUnusableDataDirectory() {
  const std::optional<tolvexap::TDataDirectoryProblem> problem = tolvexap::CheckDataDirectory();
  if (!problem) return std::nullopt;
  const Refusal refusal = RefusalFor(problem->fault);
  ReportError(problem->reason + "; not starting: " + refusal.advice);
  return refusal.status;
}

// Without the beacon only /dmy fails, each time with the 500 page.
void WarnAboutBeacon() {
  if (const std::optional<std::string> problem = tolvexap::CheckBeacon()) {
    tolvexap::ReportWarning(*problem + "; /dmy answers the 500 page until it is there");
  }
}

// Each connection takes descriptors: use as many as the system allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Past what the open-file limit allows, connections wait to be accepted.
void WarnAboutConnectionCapacity(const tolvexap::embedded::Server& server, std::size_t wanted,
                                 std::size_t max_connections) {
  const std::size_t capacity = server.ConnectionCapacity();
  if (capacity >= wanted) return;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  tolvexap::ReportWarning("--max-connections " + std::to_string(max_connections) +
                          " exceeds what the open-file limit (" + std::to_string(limit.rlim_cur) +
                          ") allows: " + std::to_string(capacity) + " connections of two descriptors each, beside " +
                          std::to_string(server.ReservedDescriptors()) +
                          " kept for the data files; connections past it wait to be accepted");
}

std::string ListenText(const tolvexap::embedded::ServerOptions& server) {
  return server.host + ":" + std::to_string(server.port);
}

}  // namespace

int main(int argc, char** argv) {
  const tolvexap::embedded::ParsedCommandLine parsed = tolvexap::embedded::ParseCommandLine(argc, argv);
  if (parsed.exit_code) return *parsed.exit_code;
  const tolvexap::embedded::CommandLine& line = parsed.line;

  // A peer that vanishes mid-answer is an error code, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A data file at the file-size limit is a failed write to report, not a death.
  std::signal(SIGXFSZ, SIG_IGN);
  tolvexap::StartApplication(StartupSettings(line));
  if (const std::optional<std::string> problem = tolvexap::StoreProblem()) {
    ReportError(*problem + "; not starting");
    return tolvexap::StoreProblemIsUnreadableFile() ? tolvexap::embedded::kExitNoInput
                                                    : tolvexap::embedded::kExitUsage;
  }
  if (const std::optional<std::string> problem = tolvexap::LogAddressProblem()) {
    ReportError(*problem + "; not starting");
    return tolvexap::embedded::kExitUsage;
  }
  if (const std::optional<int> refused = RefuseUnusableDataDirectory()) return *refused;
  WarnAboutBeacon();
  RaiseDescriptorLimit();

  try {
    tolvexap::embedded::Server server(line.server);
    // The default is a ceiling, not a promise: only a limit that cuts it
    // deeply is worth a word unless the operator asked for a number.
    const std::size_t wanted = line.max_connections_given ? line.server.max_connections : line.server.max_connections / 2;
    WarnAboutConnectionCapacity(server, wanted, line.server.max_connections);
    // The one line a supervisor or a test waits for, first; the figures'
    // address after it, in the same write.
    std::string ready = "tolvexap-server listening on " + server.Url() + "\n";
    if (const std::string metrics = server.MetricsUrl(); !metrics.empty()) {
      ready += "tolvexap-server metrics on " + metrics + "/metrics\n";
    }
    std::fputs(ready.c_str(), stdout);
    std::fflush(stdout);
    // A unit of Type=notify waits for this, not for the line.
    const std::string failure = tolvexap::embedded::NotifyServiceManager("READY=1\nSTATUS=listening on " + server.Url());
    if (!failure.empty()) ReportError(failure);
    tolvexap::StartStore();
    const int status = server.Run();
    tolvexap::EndStore();
    return status;
  } catch (const tolvexap::embedded::MetricsListenError& error) {
    ReportError("cannot serve the figures on --metrics-listen " + line.server.metrics_host + ":" +
                std::to_string(line.server.metrics_port) + ": " + error.what());
    return tolvexap::embedded::kExitCannotServe;
  } catch (const boost::system::system_error& error) {
    // The code's message alone: what() adds Boost's source location.
    ReportError("cannot serve on " + ListenText(line.server) + ": " + error.code().message());
    return tolvexap::embedded::kExitCannotServe;
  } catch (const std::exception& error) {
    ReportError("cannot serve on " + ListenText(line.server) + ": " + error.what());
    return tolvexap::embedded::kExitCannotServe;
  }
}
