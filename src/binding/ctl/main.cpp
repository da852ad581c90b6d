// tolvexapctl: read, set, back up and check the counters, and summarise the
// month's log, under the same lock as the servers.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "binding/binding.h"
#include "binding/ctl/ctl.h"

#ifndef TOLVEXAP_VERSION
#error "TOLVEXAP_VERSION must name the project's version"
#endif

// Turns a command line into one subcommand's exit status. The Add functions receive the parser,
// the context and the run slot by reference before parsing; after it, main starts the application,
// fills the context with the resolved directory and the wait, and only then calls run.
int main(int argc, char** argv) {
  using namespace tolvexap::ctl;
  CLI::App app{"tolvexapctl: read, set, back up and check the counters of a data directory, and summarise its "
               "access logs. Every read and write of the counter file takes the same lock as the servers, so it "
               "is safe while they count.",
               "tolvexapctl"};
  app.set_version_flag("--version", std::string("tolvexapctl ") + TOLVEXAP_VERSION);
  app.require_subcommand(1);

  Context context;
  std::string data_dir;
  CLI::Option* data_dir_option =
      app.add_option("--data-dir", data_dir, "Data directory; wins over TOLVEXAP_DATA_DIR and the built-in default")
          ->type_name("DIR");
  double wait_seconds = 10;
  // wait_seconds must hold its default before this call, since capture_default_str copies the
  // current value into the help text.
  app.add_option("--wait", wait_seconds, "Seconds to wait for the counting lock before giving up (exit status 75)")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  app.footer(
      "Exit statuses: 0 done; 1 check found something not standard; 2 bad arguments or input (nothing written); "
      "66 a file to read is missing; 74 a read or write failed; 75 the lock was not obtained in time (nothing "
      "written); 77 the data directory cannot be used by this user.");

  std::function<int()> run;
  AddCounterCommands(app, context, run);
  AddLogCommands(app, context, run);
  AddStatsCommands(app, context, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 throws for --help and --version too, with exit code 0; its other codes all become
    // kExitUsage.
    const int status = app.exit(error);
    return status == 0 ? kExitOk : kExitUsage;
  }

  tolvexap::TStartupSettings settings;
  // Set only when the option was given, so that otherwise the environment or the built-in default
  // can decide.
  if (!data_dir_option->empty()) settings.data_directory = data_dir;
  tolvexap::StartApplication(settings);
  context.data_dir = tolvexap::DataDirectoryInUse();
  // The range check keeps this conversion in bounds: 3600 gives 3600000. Fractions of a
  // millisecond are dropped, so 0.0015 gives 1.
  context.wait_ms = static_cast<std::uint32_t>(wait_seconds * 1000);

  try {
    return run ? run() : kExitUsage;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "tolvexapctl: %s\n", failure.message.c_str());
    return failure.status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvexapctl: %s\n", error.what());
    return kExitIoError;
  }
}
