// The store the operator's tool works on, chosen as the hosts choose
// theirs: the command line's store, else TOLVEXAP_STORE, else the file
// store of the data directory; the password file likewise; a file store's
// directory is the data directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "counter/storeadmin.h"

namespace tolvexap {

class TReplayTarget;

struct TAdminSettings {
  std::optional<std::string> data_directory;       // the command line's; unset: TOLVEXAP_DATA_DIR, else the default
  std::optional<std::string> store;                // the command line's; unset: TOLVEXAP_STORE, else "file:"
  std::optional<std::string> store_password_file;  // the command line's; unset: TOLVEXAP_STORE_PASSWORD_FILE
  TStoreAdminOptions options;
};

struct TAdminStart {
  std::shared_ptr<TStoreAdmin> store;
  std::string data_directory;                // in force
  std::optional<std::string> password_file;  // as chosen, for the other stores a command names
};

// Applies the start-up settings to the process (as a host's start-up
// does) and makes the store's admin. A Redis store's command time-out is
// at least the wait, unless its address sets timeout= itself: the tool
// waits for a busy store as long as it would for the lock. Throws
// EStoreAdmin: a bad address, or --store file:DIR beside another
// --data-dir (kUsage); an unreadable or empty password file (kMissing).
TAdminStart StartAdmin(const TAdminSettings& settings);

// Another store named by `what` ("--from"): a file store without a
// directory is the one of `data_directory`. Throws as StartAdmin.
std::unique_ptr<TStoreAdmin> MakeStoreAdmin(std::string_view text, const std::string& what,
                                            const std::optional<std::string>& password_file,
                                            const std::string& data_directory, const TStoreAdminOptions& options);

// Where "spool replay" sends the spool: the store itself. A store that
// keeps no spool, the file store, is refused (kUsage) saying so.
TReplayTarget& SpoolReplayTarget(TStoreAdmin& store);

}  // namespace tolvexap
