// The server's configuration file over any bytes. A refusal names a line
// that exists, in one printable line; what parses writes out again (each
// word quoted) and parses back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/configfile.h"

namespace {

using tolvexap::embedded::ConfigKey;
using tolvexap::embedded::ConfigSetting;

// Aborting is what marks the input as a failure for the fuzzer. Being noreturn, it lets callers
// dereference an optional right after the check.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_configfile: %s\n", what);
  std::abort();
}

// A few keys of each kind, as the server's options would take them.
ConfigKey Kind(std::string_view key) {
  if (key == "port") return ConfigKey::kPort;
  if (key == "help") return ConfigKey::kNotSettable;
  if (key == "listen" || key == "data-dir" || key == "cors-origin" || key == "threads") return ConfigKey::kOption;
  return ConfigKey::kUnknown;
}

// Gives one setting per line, key first and then every word in quotes, so words a and b under
// listen become listen = "a" "b".
std::string Written(const std::vector<ConfigSetting>& settings) {
  std::string text;
  for (const ConfigSetting& setting : settings) {
    text += setting.key + " =";
    for (const std::string& word : setting.values) {
      // A word holding a double quote goes into single quotes instead: a"b is written 'a"b'.
      const char quote = word.find('"') == std::string::npos ? '"' : '\'';
      text += ' ';
      text += quote;
      text += word;
      text += quote;
    }
    text += '\n';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Starts at one because text without a newline is still a line; "a\n" counts as two, the second
  // empty.
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;

  std::string error;
  const auto settings = tolvexap::embedded::ParseConfigText(text, Kind, error);
  if (!settings) {
    if (error.rfind("line ", 0) != 0) Fail("a refusal that names no line");
    const std::size_t line = std::strtoull(error.c_str() + 5, nullptr, 10);
    if (line == 0 || line > lines) Fail("a refusal naming a line that is not there");
    for (const char c : error) {
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) Fail("a refusal that is not one printable line");
    }
    if (error.size() > 200) Fail("a refusal longer than a line");
    return 0;
  }
  for (const ConfigSetting& setting : *settings) {
    if (setting.values.empty()) Fail("a setting without a value");
    if (Kind(setting.key) != ConfigKey::kOption) Fail("a key that is no option was taken");
    if (setting.line == 0 || setting.line > lines) Fail("a setting on a line that is not there");
  }
  std::string again_error;
  // Setting line numbers are not compared afterwards, as blank lines in the input vanish here and
  // shift them.
  const auto again = tolvexap::embedded::ParseConfigText(Written(*settings), Kind, again_error);
  if (!again) Fail("the settings written out are refused");
  // Equal sizes must be settled first, since the loop indexes both lists with one i.
  if (again->size() != settings->size()) Fail("the settings written out are others");
  for (std::size_t i = 0; i < again->size(); ++i) {
    if ((*again)[i].key != (*settings)[i].key || (*again)[i].values != (*settings)[i].values) {
      Fail("the settings written out are others");
    }
  }
  return 0;
}
