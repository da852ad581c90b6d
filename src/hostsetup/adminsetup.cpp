/*
 * Turns the operator tool's settings into an open store admin. StartAdmin parses the address, adds
 * the password and checks that it suits the address's user before it applies anything to the
 * process, so a bad setting throws early; then it starts the application and reads back the data
 * directory in force, on which a file store is opened. MakeStoreAdmin goes through the same
 * parsing, password and construction steps for a further store but leaves the process settings
 * alone, so its caller passes the directory in. Address and password errors leave as EStoreAdmin,
 * whose fault tells a bad setting from an unreadable password file.
 */
#include "hostsetup/adminsetup.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "classlib/environment.h"
#include "counter/filestoreadmin.h"
#include "hostsetup/binding.h"
#include "hostsetup/settings.h"
#include "store/redisadmin.h"
#include "store/spoolreplay.h"
#include "store/storeaddress.h"

namespace tolvexap {
namespace {

// Whether the address's options set `key` themselves.
bool HasOption(std::string_view text, std::string_view key) {
  const std::size_t query = text.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = text.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view option = rest.substr(0, amp);
    if (option.substr(0, option.find('=')) == key) return true;
    // The last option has to end the loop here: npos + 1 wraps to 0, so remove_prefix would take
    // nothing away and the loop would never finish.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return false;
}

TStoreAddress AdminAddress(std::string_view text, const std::string& what, const TStoreAdminOptions& options) {
  TStoreAddress address;
  try {
    address = ParseStoreAddress(text);
  } catch (const EStoreAddress& error) {
    // Never the text itself: a password put in it must not be echoed.
    throw EStoreAdmin(EStoreAdmin::Fault::kUsage, what + ": " + error.what());
  }
  // The wait can only raise the time-out, never lower it. A timeout= written in the address stands
  // even when it is shorter than the wait.
  if (address.IsRedis() && !HasOption(text, "timeout")) {
    address.command_timeout = std::max(address.command_timeout, options.wait);
  }
  return address;
}

// A file store needs none.
void AddPassword(TStoreAddress& address, const std::optional<std::string>& file) {
  if (!address.IsRedis() || !file) return;
  // Missing or unreadable is no input; read but holding no password, a bad setting.
  try {
    address.password = ReadStorePassword(*file);
  } catch (const EStorePasswordUnreadable& error) {
    // This handler must stay ahead of the EStoreAddress one, which would also accept the
    // unreadable-file error and turn kMissing into kUsage.
    throw EStoreAdmin(EStoreAdmin::Fault::kMissing, error.what());
  } catch (const EStoreAddress& error) {
    throw EStoreAdmin(EStoreAdmin::Fault::kUsage, error.what());
  }
}

std::unique_ptr<TStoreAdmin> MakeAdmin(TStoreAddress address, const std::string& directory,
                                       const TStoreAdminOptions& options) {
  if (address.IsRedis()) return MakeRedisStoreAdmin(std::move(address), options);
  // A directory named in the address wins over the one passed in.
  return MakeFileStoreAdmin(address.directory.empty() ? directory : address.directory, options);
}

}  // namespace

TAdminStart StartAdmin(const TAdminSettings& settings) {
  std::optional<std::string> store = settings.store;
  // Travels with the text into the error messages, so a bad address is blamed on the option or the
  // variable it came from.
  std::string source = "--store";
  if (!store) {
    store = EnvironmentValue(kStoreEnvironment);
    source = kStoreEnvironment;
  }
  TStoreAddress address = AdminAddress(store.value_or("file:"), source, settings.options);
  TAdminStart start;
  start.password_file = settings.store_password_file ? settings.store_password_file
                                                     : EnvironmentValue(kStorePasswordFileEnvironment);
  AddPassword(address, start.password_file);
  try {
    RequirePasswordOfUser(address);
  } catch (const EStoreAddress& error) {
    throw EStoreAdmin(EStoreAdmin::Fault::kUsage, source + ": " + error.what());
  }

  TStartupSettings startup;
  startup.data_directory = settings.data_directory;
  // With --data-dir /b, "--store file:/a" throws, while TOLVEXAP_STORE=file:/a is passed over and
  // /b stays. Without --data-dir, either one makes /a the data directory. The two paths are
  // compared as plain strings.
  if (!address.IsRedis() && !address.directory.empty()) {
    const bool named_here = settings.store.has_value();
    if (settings.data_directory && named_here && *settings.data_directory != address.directory) {
      throw EStoreAdmin(EStoreAdmin::Fault::kUsage, "--store file:" + address.directory + " and --data-dir " +
                                                        *settings.data_directory +
                                                        " name two data directories; give one");
    }
    // The environment's store gives way to the command line's --data-dir.
    if (!settings.data_directory || named_here) startup.data_directory = address.directory;
  }
  // Must run before the directory is read back, since it is what puts the data directory in force.
  StartApplication(startup);
  start.data_directory = DataDirectoryInUse();
  address.directory.clear();  // from here on, the data directory in force
  start.store = MakeAdmin(std::move(address), start.data_directory, settings.options);
  return start;
}

std::unique_ptr<TStoreAdmin> MakeStoreAdmin(std::string_view text, const std::string& what,
                                            const std::optional<std::string>& password_file,
                                            const std::string& data_directory, const TStoreAdminOptions& options) {
  TStoreAddress address = AdminAddress(text, what, options);
  AddPassword(address, password_file);
  return MakeAdmin(std::move(address), data_directory, options);
}

TReplayTarget& SpoolReplayTarget(TStoreAdmin& store) {
  // The pointer form of the cast yields null for a store that is no replay target, which leads to
  // the message below instead of std::bad_cast. The reference returned is the same object, so it
  // is valid only as long as the store is.
  if (auto* target = dynamic_cast<TReplayTarget*>(&store)) return *target;
  throw EStoreAdmin(EStoreAdmin::Fault::kUsage, "spool replay: the store in use is the " + store.Describe() +
                                                    ", which needs no spool; name the Redis store with --store "
                                                    "redis://... or TOLVEXAP_STORE");
}

}  // namespace tolvexap
