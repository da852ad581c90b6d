#include "ctl/counter_table.h"

#include "ctl/output.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tolvexap::ctl {
namespace {

constexpr std::int32_t kLastCounter = static_cast<std::int32_t>(kSlotCount) - 1;
constexpr std::string_view kCsvHeader = "counter,value";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Decimal digits only, at most `max`; nullopt otherwise. No sign, space or
// base prefix: a value that reads two ways is refused, not guessed.
std::optional<std::int32_t> Decimal(std::string_view text, std::int32_t max) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Text quoted for a message: printable ASCII as it is, the rest escaped,
// and no longer than a line should be.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      quoted += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      quoted += escaped;
    }
  }
  if (text.size() > kShown) quoted += "...";
  return quoted + "\"";
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The rows of an import as they are read, each counter once.
class ImportRows {
 public:
  explicit ImportRows(const std::string& name) : name_(name) {}

  [[noreturn]] void Refuse(std::size_t line, const std::string& why) const {
    throw Failure{kExitUsage, "import " + name_ + ": line " + std::to_string(line) + ": " + why + "; nothing written"};
  }

  void Add(std::size_t line, std::string_view number_text, std::string_view value_text) {
    const std::optional<std::int32_t> number = Decimal(number_text, kLastCounter);
    if (!number) Refuse(line, "counter " + Quoted(number_text) + " is not a whole number from 0 to 255");
    const std::optional<std::int32_t> value = Decimal(value_text, kCounterMax);
    if (!value) Refuse(line, "value " + Quoted(value_text) + " is not a whole number from 0 to 999999999");
    const auto slot = static_cast<std::size_t>(*number);
    if (lines_[slot] != 0) {
      Refuse(line,
             "counter " + std::to_string(*number) + " again (first on line " + std::to_string(lines_[slot]) + ")");
    }
    lines_[slot] = line;
    values_[slot] = *value;
  }

  std::array<std::int32_t, kSlotCount> All() const {
    std::string missing;
    std::size_t count = 0;
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
      if (lines_[slot] != 0) continue;
      if (++count <= 5) missing += (missing.empty() ? "" : ", ") + std::to_string(slot);
    }
    if (count > 0) {
      if (count > 5) missing += " and " + std::to_string(count - 5) + " more";
      throw Failure{kExitUsage, "import " + name_ + ": counter" + (count > 1 ? "s " : " ") + missing +
                                    " missing (an export lists all 256); nothing written"};
    }
    return values_;
  }

 private:
  const std::string& name_;
  std::array<std::size_t, kSlotCount> lines_{};  // 0: not given yet
  std::array<std::int32_t, kSlotCount> values_{};
};

void ParseCsv(std::string_view text, ImportRows& rows) {
  bool header_seen = false;
  std::size_t line_number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trimmed(line);
    if (line.empty()) continue;
    if (!header_seen) {
      if (line != kCsvHeader) rows.Refuse(line_number, "the header \"counter,value\" expected, not " + Quoted(line));
      header_seen = true;
      continue;
    }
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
      rows.Refuse(line_number, "not a row \"counter,value\": " + Quoted(line));
    }
    rows.Add(line_number, Trimmed(line.substr(0, comma)), Trimmed(line.substr(comma + 1)));
  }
  if (!header_seen) rows.Refuse(1, "empty: the header \"counter,value\" expected");
}

// The one JSON shape export writes: an array of objects with a "counter"
// and a "value", whole numbers. Nothing else is taken.
class JsonImport {
 public:
  JsonImport(std::string_view text, ImportRows& rows) : text_(text), rows_(rows) {}

  void Parse() {
    Expect('[', "an array of counters");
    if (!Take(']')) {
      do {
        Entry();
      } while (Take(','));
      Expect(']', "',' or ']'");
    }
    SkipSpace();
    if (at_ < text_.size()) Refuse("nothing expected after the array");
  }

 private:
  void Entry() {
    Expect('{', "an object {\"counter\": N, \"value\": V}");
    const std::size_t line = line_;
    std::optional<std::string_view> number;
    std::optional<std::string_view> value;
    do {
      const std::string_view key = Key();
      Expect(':', "':'");
      std::optional<std::string_view>& field = key == "counter" ? number : value;
      if (key != "counter" && key != "value")
        Refuse("unknown key " + Quoted(key) + " (only \"counter\" and \"value\")");
      if (field) Refuse("key " + Quoted(key) + " twice in one object");
      field = Number();
    } while (Take(','));
    Expect('}', "',' or '}'");
    if (!number || !value)
      rows_.Refuse(line, std::string("an object without \"") + (number ? "value" : "counter") + "\"");
    rows_.Add(line, *number, *value);
  }

  std::string_view Key() {
    Expect('"', "a key in quotes");
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\\' && text_[at_] != '\n') ++at_;
    if (at_ >= text_.size() || text_[at_] != '"') Refuse("a key of plain letters expected");
    return text_.substr(start, at_++ - start);
  }

  // A JSON number's text; only whole numbers pass the check that follows.
  std::string_view Number() {
    SkipSpace();
    const std::size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '-' ||
                                  text_[at_] == '+' || text_[at_] == '.')) {
      ++at_;
    }
    const std::string_view number = text_.substr(start, at_ - start);
    if (number.empty()) Refuse("a whole number expected");
    // JSON has no leading zeros; a reader elsewhere could take 010 as octal.
    if (number.size() > 1 && number[0] == '0') Refuse("number " + Quoted(number) + " with a leading zero");
    return number;
  }

  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      if (text_[at_] == '\n') ++line_;
      ++at_;
    }
  }

  bool Take(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void Expect(char c, const std::string& what) {
    if (!Take(c))
      Refuse(what + " expected" + (at_ < text_.size() ? ", not " + Quoted(text_.substr(at_, 12)) : " before the end"));
  }

  [[noreturn]] void Refuse(const std::string& why) const { rows_.Refuse(line_, why); }

  std::string_view text_;
  ImportRows& rows_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
};

std::string Refusal(std::string_view what, std::string_view text, std::string_view range) {
  return std::string(what) + " " + Quoted(text) + " is not a whole number from " + std::string(range);
}

}  // namespace

std::int32_t ParseCounterNumber(std::string_view text) {
  const std::optional<std::int32_t> number = Decimal(text, kLastCounter);
  if (!number) throw Failure{kExitUsage, Refusal("counter number", text, "0 to 255")};
  return *number;
}

std::int32_t ParseCounterValue(std::string_view text) {
  const std::optional<std::int32_t> value = Decimal(text, kCounterMax);
  if (!value) throw Failure{kExitUsage, Refusal("value", text, "0 to 999999999")};
  return *value;
}

std::array<std::int32_t, kSlotCount> ValuesOf(const CounterImage& image) {
  std::array<std::int32_t, kSlotCount> values{};
  for (std::size_t slot = 0; slot < kSlotCount; ++slot)
    values[slot] = ReadSlotValue(image.data() + slot * kSlotSize, kSlotSize);
  return values;
}

std::string FormatRows(const std::vector<CounterRow>& rows, Format format) {
  std::string text;
  char line[64];
  switch (format) {
    case Format::kText:
      for (const CounterRow& row : rows) {
        std::snprintf(line, sizeof line, "%3d  %d\n", row.number, row.value);
        text += line;
      }
      break;
    case Format::kCsv:
      text.append(kCsvHeader).append("\n");
      for (const CounterRow& row : rows) {
        std::snprintf(line, sizeof line, "%d,%d\n", row.number, row.value);
        text += line;
      }
      break;
    case Format::kJson: {
      Json table = Json::array();
      for (const CounterRow& row : rows) table.push_back(Json{{"counter", row.number}, {"value", row.value}});
      text = JsonText(table);
      break;
    }
  }
  return text;
}

std::array<std::int32_t, kSlotCount> ParseImport(std::string_view text, const std::string& name) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  ImportRows rows(name);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    JsonImport(text, rows).Parse();
  } else {
    ParseCsv(text, rows);
  }
  return rows.All();
}

}  // namespace tolvexap::ctl
