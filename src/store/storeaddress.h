// A store named by an operator: "file:", "file:DIR",
// "redis://[USER@]HOST[:PORT][/DB][?OPTIONS]" or
// "redis+unix:///PATH[?OPTIONS]". Options: prefix=NAME (default
// "tolvexap"), db=N (unix form), connect_timeout=MS, timeout=MS. The
// password never appears in the address: it is read from a file.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvexap {

// A bad address or an unreadable password file; what() is one line for an
// operator, never holding the password.
class EStoreAddress : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A password file that cannot be read at all (missing, not a regular file,
// no access), apart from one read whose content is no password.
class EStorePasswordUnreadable : public EStoreAddress {
 public:
  using EStoreAddress::EStoreAddress;
};

inline constexpr std::chrono::milliseconds kDefaultStoreConnectTimeout{250};
inline constexpr std::chrono::milliseconds kDefaultStoreCommandTimeout{250};
inline constexpr const char* kDefaultStorePrefix = "tolvexap";

struct TStoreAddress {
  enum class Kind { kFile, kRedisTcp, kRedisUnix };
  Kind kind = Kind::kFile;
  std::string directory;    // kFile: DIR of "file:DIR"; empty: the data directory in force
  std::string host;         // kRedisTcp; an IPv6 literal without its brackets
  int port = 6379;          // kRedisTcp
  std::string socket_path;  // kRedisUnix
  std::string user;         // empty: the default user
  int db = 0;
  std::string prefix = kDefaultStorePrefix;  // letters, digits, and "_-.:" only
  std::chrono::milliseconds connect_timeout = kDefaultStoreConnectTimeout;
  std::chrono::milliseconds command_timeout = kDefaultStoreCommandTimeout;
  std::optional<std::string> password;  // from the password file, if one was given

  bool IsRedis() const { return kind != Kind::kFile; }
  // The address as it may be printed and logged: never the password.
  std::string Text() const;
  // A store's text (an error reply may echo what it was sent) with the
  // password put out of sight, also as a line of the log shows it, and cut
  // short at the line's end.
  std::string WithoutPassword(std::string text) const;
};

// Throws EStoreAddress naming what is wrong: unknown scheme, bad port, db,
// prefix or time-out, a password in the URL, an unknown option.
TStoreAddress ParseStoreAddress(std::string_view text);

// Reads the password from `path` (one line; a final line break is not part
// of it). Throws EStoreAddress when the file cannot be read or is empty.
std::string ReadStorePassword(const std::string& path);

// A Redis address that names a user must come with a password: without
// one the connection is the default user's, whatever the address says.
// Throws EStoreAddress saying so.
void RequirePasswordOfUser(const TStoreAddress& address);

inline constexpr const char* kStoreEnvironment = "TOLVEXAP_STORE";
inline constexpr const char* kStorePasswordFileEnvironment = "TOLVEXAP_STORE_PASSWORD_FILE";

// The address of the environment: TOLVEXAP_STORE (unset or empty: "file:"),
// with the password of TOLVEXAP_STORE_PASSWORD_FILE. Either may be
// replaced by the caller's own (the command line's). Throws EStoreAddress.
TStoreAddress StoreAddressFrom(const std::optional<std::string>& store,
                               const std::optional<std::string>& password_file);

}  // namespace tolvexap
