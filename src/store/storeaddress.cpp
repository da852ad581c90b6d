/*
 * Turns the text an operator gives for a store into a checked TStoreAddress, and back into
 * printable text. StoreAddressFrom picks the address and password file from its arguments or the
 * environment, and ParseStoreAddress hands the text to the parser for its scheme. The Redis
 * parsers cut views off one string in a fixed order: query, then authority, then user, and
 * percent-decode a part only after it has been cut out. A password is read from its file last,
 * once the address is known to be a Redis one. Text() writes a form that ParseStoreAddress accepts
 * again, without the password, and WithoutPassword masks it in text from elsewhere.
 */
#include "store/storeaddress.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "classlib/descriptor.h"
#include "classlib/environment.h"
#include "classlib/hostlog.h"
#include "classlib/text.h"

namespace tolvexap {
namespace {

constexpr std::string_view kFileScheme = "file:";
constexpr std::string_view kTcpScheme = "redis://";
constexpr std::string_view kUnixScheme = "redis+unix://";
constexpr std::int64_t kMaxTimeoutMs = 60000;
constexpr std::size_t kMaxPrefixLength = 100;
// Compared with the raw file content, line break included: 4095 password bytes and a "\n" just
// fit, 4096 and a "\n" do not.
constexpr std::size_t kMaxPasswordBytes = 4096;
constexpr const char* kPasswordAdvice =
    "give the password in a file (TOLVEXAP_STORE_PASSWORD_FILE or --store-password-file)";

// Being noreturn, it lets callers use an optional straight after the check that refuses an empty
// one, and lets ParseStoreAddress end without a return.
[[noreturn]] void Refuse(const std::string& why) { throw EStoreAddress("store address: " + why); }

// A decimal in [low, high]; nullopt otherwise.
std::optional<std::int64_t> Number(std::string_view text, std::int64_t low, std::int64_t high) {
  // Twelve digits fit an int64 with room to spare, so overlong input is turned away before
  // conversion. Leading zeros count towards the twelve: "0080" is 80.
  if (!IsDigits(text) || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// Bytes that would be taken for a delimiter or are not printable, for
// quoting a part in a message without letting it break the line.
std::string Shown(std::string_view text) {
  std::string shown = "\"";
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    // The backslash is escaped too, so that a "\x0A" in a message stands for a byte and not for
    // four typed characters. Bytes from 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      shown += "\\x";
      AppendHexByte(shown, c, kUpperHexDigits);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown + "\"";
}

// The inverse for Text(): what a parser would take for a delimiter, a
// percent sign, and bytes that are not printable.
std::string Encoded(std::string_view text, std::string_view keep) {
  // '%' must stay out of `keep`, or the text would not decode to what went in. With "/-._~" kept,
  // "/run/my db.sock" becomes "/run/my%20db.sock".
  std::string out;
  for (const char c : text) {
    if (IsAlnum(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      AppendHexByte(out, static_cast<unsigned char>(c), kUpperHexDigits);
    }
  }
  return out;
}

bool IsHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!IsAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Tests characters and the presence of a colon, no more. Letters and '%' are let through beyond
// the hex digits, so a zone as in "fe80::1%eth0" passes, while "[localhost]" fails for want of a
// colon.
bool IsIpv6Literal(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  for (char c : host) {
    if (!IsAlnum(c) && c != ':' && c != '.' && c != '%') return false;
  }
  return true;
}

// The permitted characters include no '&', '?', '#' or '%', which is why Text() can write the
// prefix into the query unescaped. Widening the set means encoding it there and decoding it in
// ParseOptions.
bool IsPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > kMaxPrefixLength) return false;
  for (char c : prefix) {
    if (!IsAlnum(c) && c != '_' && c != '-' && c != '.' && c != ':') return false;
  }
  return true;
}

// "USER@" of an authority: refuses a password. Empty when there is none.
std::string ParseUser(std::string_view authority, std::string_view& rest) {
  // The last '@' divides user from host, so "a@b@host" gives the user "a@b". `rest` may be the
  // caller's own variable passed as `authority`, since `authority` is a copy of the view.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    rest = authority;
    return {};
  }
  const std::string_view userinfo = authority.substr(0, at);
  rest = authority.substr(at + 1);
  // Looked for before decoding: a colon that belongs to the name can be written "%3A", which is
  // how Text() writes it. The message does not quote the text, as that would print the password.
  if (userinfo.find(':') != std::string_view::npos) {
    Refuse(std::string("a password in the address is not accepted; ") + kPasswordAdvice);
  }
  const std::optional<std::string> user = PercentDecoded(userinfo);
  if (!user || user->empty()) Refuse("an empty or badly escaped user name before \"@\"");
  for (const char byte : *user) {
    const auto c = static_cast<unsigned char>(byte);
    if (c <= 0x20 || c == 0x7F) Refuse("a user name with a space or control character");
  }
  return *user;
}

// Zero is refused, so a time-out of 0 cannot be used to mean none.
void ParseTimeout(std::string_view name, std::string_view value, std::chrono::milliseconds& out) {
  const std::optional<std::int64_t> ms = Number(value, 1, kMaxTimeoutMs);
  if (!ms) {
    Refuse("option " + std::string(name) + "=" + Shown(value) + ": milliseconds from 1 to " +
           std::to_string(kMaxTimeoutMs));
  }
  out = std::chrono::milliseconds(*ms);
}

// The upper bound of a million keeps the cast to int exact.
void ParseDb(std::string_view value, int& db) {
  const std::optional<std::int64_t> number = Number(value, 0, 1000000);
  if (!number) Refuse("database " + Shown(value) + ": a number from 0");
  db = static_cast<int>(*number);
}

// "name=value&...": each option at most once.
void ParseOptions(std::string_view query, bool db_allowed, TStoreAddress& address) {
  bool seen_prefix = false, seen_connect = false, seen_timeout = false, seen_db = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view option = query.substr(0, amp);
    // The rest is taken before the option is examined, so the `continue` below still moves on.
    // Empty pieces are skipped: "a=1&&b=2" holds two options.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (option.empty()) continue;
    const std::size_t equals = option.find('=');
    const std::string_view name = option.substr(0, equals);
    if (equals == std::string_view::npos) Refuse("option " + Shown(name) + " without \"=VALUE\"");
    const std::string_view value = option.substr(equals + 1);
    // Runs before the value is checked, and refuses a repeat even with the same value, so no
    // option silently overrides another.
    auto once = [&](bool& seen) {
      if (seen) Refuse("option " + std::string(name) + " given twice");
      seen = true;
    };
    if (name == "prefix") {
      once(seen_prefix);
      if (!IsPrefix(value)) {
        Refuse("prefix " + Shown(value) + ": 1 to " + std::to_string(kMaxPrefixLength) +
               " letters, digits and \"_-.:\"");
      }
      address.prefix = std::string(value);
    } else if (name == "connect_timeout") {
      once(seen_connect);
      ParseTimeout(name, value, address.connect_timeout);
    } else if (name == "timeout") {
      once(seen_timeout);
      ParseTimeout(name, value, address.command_timeout);
    } else if (name == "db" && db_allowed) {
      once(seen_db);
      ParseDb(value, address.db);
    } else if (name == "db") {
      Refuse("option db: give the database as redis://HOST[:PORT]/DB");
    } else if (name == "password") {
      Refuse(std::string("a password in the address is not accepted; ") + kPasswordAdvice);
    } else {
      // Quotes the name and leaves out the value, which for a misspelt "password" could be the
      // secret itself.
      Refuse("unknown option " + Shown(name) + " (prefix, connect_timeout, timeout" +
             (db_allowed ? ", db" : "") + ")");
    }
  }
}

// Splits "rest?query"; a fragment is not part of any form.
std::string_view SplitQuery(std::string_view& rest) {
  // Searched for in the whole remainder, query included. A '#' or '?' that belongs to a socket
  // path has to come as "%23" or "%3F", as Encoded writes them.
  if (rest.find('#') != std::string_view::npos) Refuse("a \"#\" fragment is not part of a store address");
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return {};
  const std::string_view query = rest.substr(question + 1);
  rest = rest.substr(0, question);
  return query;
}

TStoreAddress ParseTcp(std::string_view rest) {
  TStoreAddress address;
  address.kind = TStoreAddress::Kind::kRedisTcp;
  const std::string_view query = SplitQuery(rest);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  address.user = ParseUser(authority, authority);

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) Refuse("an IPv6 address without its closing \"]\"");
    // From "[::1]:6380" this takes "::1", leaving ":6380" in `after`. The brackets are not stored;
    // Text() puts them back when it sees a colon in the host.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') Refuse("text after the IPv6 address " + Shown(after));
    if (!after.empty()) port = after.substr(1);
    if (!IsIpv6Literal(host)) Refuse("IPv6 address " + Shown(host));
    if (!after.empty() && port.empty()) Refuse("an empty port after \":\"");
  } else {
    const std::size_t colon = authority.find(':');
    // Without any colon both searches give npos and agree; they differ just when there are two or
    // more, as in an unbracketed "::1".
    if (colon != authority.rfind(':')) Refuse("host " + Shown(authority) + ": an IPv6 address goes in brackets");
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) Refuse("an empty port after \":\"");
    }
    if (host.empty()) Refuse("no host in redis://HOST[:PORT][/DB]");
    if (!IsHostName(host)) Refuse("host " + Shown(host) + " (an IPv6 address goes in brackets)");
  }
  address.host = std::string(host);
  if (!port.empty()) {
    const std::optional<std::int64_t> number = Number(port, 1, 65535);
    if (!number) Refuse("port " + Shown(port) + ": a number from 1 to 65535");
    address.port = static_cast<int>(*number);
  }
  // Whatever follows the first slash must be a number as a whole, so "/2/3" is refused, while a
  // bare final "/" means database 0.
  if (!path.empty()) ParseDb(path, address.db);
  ParseOptions(query, false, address);
  return address;
}

// The path keeps its leading slash and is decoded after the query has been split off, so an
// encoded '?' stays part of it. The database comes as an option here, since the path takes the
// place it has in the TCP form.
TStoreAddress ParseUnix(std::string_view rest) {
  TStoreAddress address;
  address.kind = TStoreAddress::Kind::kRedisUnix;
  const std::string_view query = SplitQuery(rest);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) Refuse("redis+unix:// needs an absolute socket path, as redis+unix:///PATH");
  std::string_view authority = rest.substr(0, slash);
  address.user = ParseUser(authority, authority);
  if (!authority.empty()) Refuse("a host " + Shown(authority) + " in redis+unix:// (the form is redis+unix:///PATH)");
  const std::optional<std::string> path = PercentDecoded(rest.substr(slash));
  if (!path || *path == "/") Refuse("redis+unix:// needs an absolute socket path, as redis+unix:///PATH");
  // Checked on the decoded path, as "%00" yields a NUL that would end the C string early and name
  // another socket.
  if (path->find('\0') != std::string::npos) Refuse("a NUL in the socket path");
  // Longer, it would be cut short and name another socket.
  constexpr std::size_t kLongestSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
  if (path->size() > kLongestSocketPath) {
    Refuse("a socket path of " + std::to_string(path->size()) + " bytes: a unix socket's path has at most " +
           std::to_string(kLongestSocketPath));
  }
  address.socket_path = *path;
  ParseOptions(query, true, address);
  return address;
}

// The whole content of a file of at most `limit` bytes; throws with why.
std::string ReadSmallFile(const std::string& path, std::size_t limit) {
  // A regular file only: a FIFO or a device would hold the start-up, or
  // never end.
  const ReadableFile file = OpenForReading(path);
  if (file.error != 0) throw EStorePasswordUnreadable(WithErrno("store password file " + path, file.error));
  if (S_ISDIR(file.info.st_mode)) throw EStorePasswordUnreadable(WithErrno("store password file " + path, EISDIR));
  if (!file.Regular()) throw EStorePasswordUnreadable("store password file " + path + ": not a regular file");
  std::string content;
  char buffer[1024];
  // Content may run past the limit before the reading is told to stop; that excess is what lets
  // the size test below tell a file that is too long from one exactly at the limit.
  const int error = ReadEachBlock(file.fd.Get(), buffer, [&](std::string_view block) {
    content.append(block);
    return content.size() <= limit;
  });
  if (error != 0) throw EStorePasswordUnreadable(WithErrno("store password file " + path, error));
  // Throws the base class and not EStorePasswordUnreadable: the file could be read, but its
  // content is no password.
  if (content.size() > limit) {
    throw EStoreAddress("store password file " + path + ": longer than " + std::to_string(limit) + " bytes");
  }
  return content;
}

}  // namespace

// The file form returns at once, its directory written raw as ParseStoreAddress reads it. Both
// Redis forms open the query with "?prefix=", so the time-outs below can be added with '&'; they
// appear when they differ from the defaults.
std::string TStoreAddress::Text() const {
  std::string text;
  switch (kind) {
    case Kind::kFile:
      return "file:" + directory;
    case Kind::kRedisTcp:
      text = "redis://";
      if (!user.empty()) text += Encoded(user, "-._~") + "@";
      text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
      text += ":" + std::to_string(port) + "/" + std::to_string(db) + "?prefix=" + prefix;
      break;
    case Kind::kRedisUnix:
      text = "redis+unix://";
      if (!user.empty()) text += Encoded(user, "-._~") + "@";
      text += Encoded(socket_path, "/-._~") + "?prefix=" + prefix + "&db=" + std::to_string(db);
      break;
  }
  if (connect_timeout != kDefaultStoreConnectTimeout) {
    text += "&connect_timeout=" + std::to_string(connect_timeout.count());
  }
  if (command_timeout != kDefaultStoreCommandTimeout) text += "&timeout=" + std::to_string(command_timeout.count());
  return text;
}

std::string TStoreAddress::WithoutPassword(std::string text) const {
  // An empty secret would match at every position, and as each replacement makes the text longer,
  // the loop below would not end.
  if (!password || password->empty()) return text;
  constexpr std::string_view kHidden = "(password)";
  // As the store's text reaches the log: control bytes as \xNN.
  std::string shown;
  for (const char c : *password) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      AppendHexByte(shown, byte);
    } else {
      shown += c;
    }
  }
  for (const std::string& secret : {*password, shown}) {
    // The search resumes behind the inserted mark: a password such as "pass" occurs in
    // "(password)" itself and would be found there over and over.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size())) {
      text.replace(at, secret.size(), kHidden);
    }
  }
  // A line cut short ("...") may end in the password's first part.
  constexpr std::string_view kCut = "...";
  if (!text.ends_with(kCut)) return text;
  const std::size_t end = text.size() - kCut.size();
  const std::string_view before = std::string_view(text).substr(0, end);
  for (const std::string_view secret : {std::string_view(*password), std::string_view(shown)}) {
    // Tries the longest beginning first, so that no part is left in front of the mark. With
    // password "hunter2", "ERR auth hunt..." matches at length 4 and becomes "ERR auth
    // (password)...". A chance match of one letter is masked as well.
    for (std::size_t length = std::min(before.size(), secret.size()); length > 0; --length) {
      if (before.ends_with(secret.substr(0, length))) {
        text.replace(end - length, length, kHidden);
        // Must return right after the replacement, since `before` views the text just changed.
        return text;
      }
    }
  }
  return text;
}

// Schemes are matched at position 0 and by exact case. After "file:" the text is taken as it
// stands, without options or decoding.
TStoreAddress ParseStoreAddress(std::string_view text) {
  if (text.rfind(kFileScheme, 0) == 0) {
    TStoreAddress address;
    address.directory = std::string(text.substr(kFileScheme.size()));
    if (address.directory.find('\0') != std::string::npos) Refuse("a NUL in the directory");
    return address;
  }
  if (text.rfind(kTcpScheme, 0) == 0) return ParseTcp(text.substr(kTcpScheme.size()));
  if (text.rfind(kUnixScheme, 0) == 0) return ParseUnix(text.substr(kUnixScheme.size()));
  const std::size_t colon = text.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? text.substr(0, 0) : text.substr(0, colon);
  // Over 20 characters before the first colon counts as no scheme, which keeps a long stray text
  // out of the message.
  if (scheme.empty() || scheme.size() > 20) {
    Refuse("no scheme: use file:, file:DIR, redis://HOST[:PORT][/DB] or redis+unix:///PATH");
  }
  Refuse("unknown scheme " + Shown(scheme) + ": use file:, redis:// or redis+unix://");
}

std::string ReadStorePassword(const std::string& path) {
  std::string password = ReadSmallFile(path, kMaxPasswordBytes);
  // Removes one line break at most, "\n" or "\r\n". A file ending in two newlines keeps one and is
  // refused below as more than one line.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw EStoreAddress("store password file " + path + ": empty");
  if (password.find('\n') != std::string::npos) {
    throw EStoreAddress("store password file " + path + ": more than one line");
  }
  return password;
}

// Has to run after the password has been filled in. Testing the optional is enough, as
// ReadStorePassword throws rather than return an empty one.
void RequirePasswordOfUser(const TStoreAddress& address) {
  if (!address.IsRedis() || address.user.empty() || address.password) return;
  throw EStoreAddress("store address " + address.Text() + ": names the user " + Shown(address.user) +
                      " but no password file is given, so the store would be used as the default user; " +
                      kPasswordAdvice);
}

TStoreAddress StoreAddressFrom(const std::optional<std::string>& store,
                               const std::optional<std::string>& password_file) {
  // An argument that is given replaces the environment even when empty: an empty `store` leads to
  // "file:", not to TOLVEXAP_STORE. The password file below follows the same rule, so an empty
  // name there means no password.
  std::optional<std::string> text = store ? store : EnvironmentValue(kStoreEnvironment);
  if (!text || text->empty()) text = std::string(kFileScheme);
  TStoreAddress address = ParseStoreAddress(*text);
  std::optional<std::string> file = password_file ? password_file : EnvironmentValue(kStorePasswordFileEnvironment);
  // The file store has no password; an environment that names one for a
  // farm is no reason to refuse it.
  if (address.IsRedis() && file && !file->empty()) address.password = ReadStorePassword(*file);
  RequirePasswordOfUser(address);
  return address;
}

}  // namespace tolvexap
