// tolvexapctl: read, set, back up and check the counters, summarise and
// export the month's log, copy a store to another, and replay or drop the
// spool of a Redis store, under the same lock as the servers (file store)
// or in atomic changes (Redis store).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <utility>
#include <string>
#include <system_error>

#include "ctl/ctl.h"
#include "hostsetup/adminsetup.h"

#ifndef TOLVEXAP_VERSION
#error "TOLVEXAP_VERSION must name the project's version"
#endif

namespace {

// In milliseconds this is 3,600,000, which fits the 32-bit wait_ms.
constexpr double kLongestWaitSeconds = 3600;

// --wait in plain decimal only: "nan", "inf" and exponents would pass a
// range check, or overflow the milliseconds.
std::string WaitProblem(const std::string& text) {
  // Only the first point splits the text; a second one stays in the fraction and fails the digit
  // test, as "2.3" does in "1.2.3".
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
  // An empty part passes, so "5." and ".5" are accepted; a sign or a space is not a digit and
  // fails.
  const auto digits = [](const std::string& part) {
    return part.find_first_not_of("0123456789") == std::string::npos;
  };
  // A lone "." has two empty parts and needs its own test. The size limit counts leading zeros
  // too, so "0000010" is refused.
  const bool plain = !text.empty() && text != "." && digits(whole) && digits(fraction) && whole.size() <= 6;
  // The conversion runs only on plain text: "3600.5" gets this far and is refused for its value.
  if (!plain || std::strtod(text.c_str(), nullptr) > kLongestWaitSeconds) {
    return "\"" + text + "\" is not a number of seconds from 0 to 3600, as 10 or 0.5";
  }
  // To CLI11 an empty string from a validator means accepted; other text is the error shown.
  return {};
}

}  // namespace

// Works in two stages: the command line is parsed in full, then the store is opened and the chosen
// command run. Help, the version and usage errors therefore end the program before any store is
// touched. Failures of the second stage become one message on standard error and an exit status.
int main(int argc, char** argv) {
  using namespace tolvexap::ctl;
  CLI::App app{"tolvexapctl: read, set, back up and check the counters of a store, summarise and export its "
               "access logs, copy it to another store, and look at, replay or drop the spool of hits a Redis "
               "store did not take. Every read and write of the counter file takes the same lock as the servers, "
               "and every write to a Redis store's counters is one atomic change, so it is safe while they count.",
               "tolvexapctl"};
  app.set_version_flag("--version", std::string("tolvexapctl ") + TOLVEXAP_VERSION);
  // Exactly one subcommand is required; none at all is a usage error.
  app.require_subcommand(1);

  Context context;
  std::string data_dir;
  // The option pointers are kept to tell an option that was not given from one given a value.
  CLI::Option* data_dir_option =
      app.add_option("--data-dir", data_dir, "Data directory; wins over TOLVEXAP_DATA_DIR and the built-in default")
          ->type_name("DIR");
  std::string store_text;
  CLI::Option* store_option =
      app.add_option("--store", store_text,
                     "The store: file: (the data directory), file:DIR (as --data-dir DIR), "
                     "redis://[USER@]HOST[:PORT][/DB][?prefix=NAME&timeout=MS&connect_timeout=MS] or "
                     "redis+unix:///PATH[?db=N&...]; wins over TOLVEXAP_STORE; default file:. The command time-out "
                     "is --wait unless timeout= is given")
          ->type_name("URL");
  std::string password_file;
  CLI::Option* password_option =
      app.add_option("--store-password-file", password_file,
                     "File holding the Redis store's password (one line); wins over TOLVEXAP_STORE_PASSWORD_FILE")
          ->type_name("FILE");
  double wait_seconds = 10;
  app.add_option("--wait", wait_seconds,
                 "Seconds to wait for the counting lock, for another replay of the spool, or to retry an edit of "
                 "a Redis store's counters that hits keep changing, before giving up (exit status 75); from 0 to 3600")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Validator(WaitProblem, ""));
  // Keep this text in step with the statuses returned by the handlers below and by the commands.
  app.footer(
      "Exit statuses (tolvexap-server's too): 0 done; 1 a problem found and reported (check, log check), or a "
      "change declined (repair answered no or without a terminal, spool drop without --yes); 2 bad arguments, "
      "options or store settings (nothing written); 65 an import that is malformed (nothing written); 66 a file or "
      "directory to read (the password file too) is missing, unreadable or not a directory where one is wanted; 69 the Redis store could not be reached "
      "or refused; 70 an internal error; 73 the target is not empty or the output file exists (nothing written; "
      "--force replaces); 74 a read or write failed; 75 the lock was not obtained, or the edit not made, in time "
      "(nothing written), or the spool could not be replayed now (what is left kept); 77 the data directory cannot "
      "be used by this user.");

  // Empty until a command is chosen, and called only once the context holds an open store.
  std::function<int()> run;
  AddCounterCommands(app, context, run);
  AddLogCommands(app, context, run);
  AddStatsCommands(app, context, run);
  AddStoreCommands(app, context, run);
  AddSpoolCommands(app, context, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and the version go to standard output as they are; a usage
    // error's lines, like every other message, start with the tool's name.
    std::ostringstream errors;
    // CLI11 returns 0 for help and the version and its own non-zero codes for errors; those codes
    // are not passed on but become kExitUsage below.
    const int status = app.exit(error, std::cout, errors);
    std::istringstream lines(errors.str());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) std::cerr << "tolvexapctl: " << line << '\n';
    }
    return status == 0 ? kExitOk : kExitUsage;
  }

  // 0.5 becomes 500; anything under a millisecond is cut to 0. This has to follow the parse, which
  // fills wait_seconds, and is done before the context is asked for its store options.
  context.wait_ms = static_cast<std::uint32_t>(wait_seconds * 1000);
  try {
    tolvexap::TAdminSettings settings;
    // Settings are filled only from options that were given; the others keep their defaults, which
    // leaves room for the environment variables named in the help.
    if (!data_dir_option->empty()) settings.data_directory = data_dir;
    if (!store_option->empty()) settings.store = store_text;
    if (!password_option->empty()) settings.store_password_file = password_file;
    settings.options = context.StoreOptions();
    tolvexap::TAdminStart start = tolvexap::StartAdmin(settings);
    // The context takes over the opened store before run() is called, so a command finds it ready.
    context.store = std::move(start.store);
    context.data_dir = std::move(start.data_directory);
    context.password_file = std::move(start.password_file);

    return run ? run() : kExitUsage;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "tolvexapctl: %s\n", failure.message.c_str());
    return failure.status;
  } catch (const tolvexap::EStoreAdmin& failure) {
    std::fprintf(stderr, "tolvexapctl: %s\n", failure.what());
    // The kind of fault, not the message, decides the status.
    return StatusOf(failure.GetFault());
  } catch (const std::system_error& error) {
    // This handler must stay ahead of the one for std::exception, from which std::system_error
    // derives; after it, a failed read or write would be reported as an internal error.
    std::fprintf(stderr, "tolvexapctl: %s\n", error.what());
    return kExitIoError;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvexapctl: internal error: %s\n", error.what());
    return kExitInternal;
  }
}
