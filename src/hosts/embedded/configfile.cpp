/*
 * Loads a small configuration file whole and turns its text into a list of settings. Reading and
 * parsing are separate steps: ReadConfigFile returns the text, and ParseConfigText takes it line
 * by line, checks the key's shape, asks the caller's key_kind whether the key may be set, and
 * splits the value into words. Either step stops at its first error and then returns nothing but
 * the reason, so a caller does not see half a list.
 */
#include "embedded/configfile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "classlib/descriptor.h"

namespace tolvexap::embedded {
namespace {

constexpr std::size_t kLongestKey = 64;

// The carriage return counts as a blank, so that lines ending in CR LF parse like those ending in
// LF.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Messages quote a key only after it has passed here, so what they show of a line is at most 64
// lower-case letters, digits, "-" and "_".
bool IsKey(std::string_view key) {
  if (key.empty() || key.size() > kLongestKey) return false;
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return key.front() >= 'a' && key.front() <= 'z';
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// The words of a value; false with why for a quote left open or misplaced.
bool SplitValue(std::string_view value, std::vector<std::string>& words, std::string& why) {
  std::size_t at = 0;
  while (at < value.size()) {
    if (IsBlank(value[at])) {
      ++at;
      continue;
    }
    // A quoted word ends at the next quote of the same kind, and there are no escapes: a b "c d"
    // gives the three words a, b and c d, and "it's" keeps its apostrophe.
    if (IsQuote(value[at])) {
      const char quote = value[at];
      const std::size_t close = value.find(quote, at + 1);
      if (close == std::string_view::npos) {
        why = "a quote that is not closed";
        return false;
      }
      if (close + 1 < value.size() && !IsBlank(value[close + 1])) {
        why = "text right after a closing quote";
        return false;
      }
      words.emplace_back(value.substr(at + 1, close - at - 1));
      at = close + 1;
      continue;
    }
    const std::size_t start = at;
    while (at < value.size() && !IsBlank(value[at])) {
      if (IsQuote(value[at])) {
        why = "a quote inside a word (quote the whole value)";
        return false;
      }
      ++at;
    }
    words.emplace_back(value.substr(start, at - start));
  }
  // Words are counted, not characters: a value of "" is one empty word and passes, while nothing
  // after the "=" fails.
  if (words.empty()) {
    why = "no value after \"=\"";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<ConfigSetting>> ParseConfigText(std::string_view text,
                                                          const std::function<ConfigKey(std::string_view)>& key_kind,
                                                          std::string& error) {
  std::vector<ConfigSetting> settings;
  std::size_t number = 0;
  const auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Going one past the size ends the loop after the last line. Text of 4 bytes ending in a
    // newline still yields an empty line at start = 4, which is skipped as blank.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++number;
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.find('\0') != std::string_view::npos) return fail("a NUL byte");
    if (line.front() == '[') return fail("a section heading: the file has no sections");
    // The first "=" divides the line, so a = b=c sets a to b=c.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("not a KEY = VALUE line");
    const std::string_view key = Trim(line.substr(0, equals));
    if (!IsKey(key)) return fail("not a KEY = VALUE line (a key is an option's long name, as in listen)");
    switch (key_kind(key)) {
      case ConfigKey::kOption:
        break;
      case ConfigKey::kNotSettable:
        return fail(std::string(key) + " cannot be set in a configuration file");
      case ConfigKey::kPort:
        return fail("there is no port: give the address with the port, as in listen = 127.0.0.1:8080");
      case ConfigKey::kUnknown:
        return fail("unknown key \"" + std::string(key) + "\" (tolvexap-server --help lists the options)");
    }
    // A repeated key gives one more setting, in file order; nothing is merged here. A "#" after
    // the value starts no comment but is a word of it.
    ConfigSetting setting{std::string(key), {}, number};
    std::string why;
    if (!SplitValue(Trim(line.substr(equals + 1)), setting.values, why)) return fail(std::string(key) + ": " + why);
    settings.push_back(std::move(setting));
  }
  return settings;
}

std::optional<std::string> ReadConfigFile(const std::string& path, std::string& error) {
  const auto fail = [&](const std::string& why) {
    error = why;
    return std::nullopt;
  };
  const std::string too_large =
      "larger than " + std::to_string(kConfigFileLimit / 1024) + " KiB: not a configuration file";
  // A FIFO must not hold the start-up.
  const ReadableFile file = OpenForReading(path);
  if (!file.fd) return fail(file.error == ENOENT ? "missing" : std::strerror(file.error));
  // An error can also come with an open descriptor, so it is checked on its own before file.info
  // is used.
  if (file.error != 0) return fail(std::strerror(file.error));
  if (!file.Regular()) return fail("not a regular file");
  if (static_cast<std::uint64_t>(file.info.st_size) > kConfigFileLimit) return fail(too_large);
  // One byte past the limit tells a file that grew meanwhile.
  std::string text(kConfigFileLimit + 1, '\0');
  const IoResult read = ReadFully(file.fd.Get(), text.data(), text.size());
  if (read.error != 0) return fail(std::strerror(read.error));
  // The buffer holds 16385 bytes, so a read of 16384 is a file just at the limit and 16385 is one
  // too large.
  if (read.done > kConfigFileLimit) return fail(too_large);
  // Drops the NUL padding of the buffer, which the parser would otherwise refuse as a NUL byte.
  text.resize(read.done);
  return text;
}

}  // namespace tolvexap::embedded
