// The server's configuration file: one KEY = VALUE line per option, KEY an
// option's long name without its dashes; blank lines and lines opening with
// "#" or ";" are comments. A value is one or more words split at blanks, a
// word in double or single quotes keeping its blanks. Errors name the file
// and the line, never the line's text: the file may be one that should not
// be shown (a mistyped path to a secret).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexap::embedded {

// Far above any real configuration, and small enough that a device or a
// huge file is refused at once.
inline constexpr std::size_t kConfigFileLimit = 16 * 1024;

struct ConfigSetting {
  std::string key;
  std::vector<std::string> values;
  std::size_t line = 0;
};

// How a key is taken: an option's name, one that may not be set from a
// file (help), the slip of a port alone, or unknown.
enum class ConfigKey { kOption, kNotSettable, kPort, kUnknown };

// The settings of `text`, or nothing with `error` set to "line N: why".
std::optional<std::vector<ConfigSetting>> ParseConfigText(std::string_view text,
                                                          const std::function<ConfigKey(std::string_view)>& key_kind,
                                                          std::string& error);

// The file's text: nothing, with why in `error`, for what cannot be read,
// is not a regular file, or is larger than kConfigFileLimit.
std::optional<std::string> ReadConfigFile(const std::string& path, std::string& error);

}  // namespace tolvexap::embedded
