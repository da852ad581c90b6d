#include "ctl/counter_table.h"

#include "ctl/output.h"
#include "classlib/text.h"

#include <cstddef>
#include <cstdio>
#include <iterator>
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
    if (!IsDigit(c)) return std::nullopt;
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
  AppendEscaped(quoted, text.substr(0, kShown));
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
    throw Failure{kExitDataError, "import " + name_ + ": line " + std::to_string(line) + ": " + why + "; nothing written"};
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
      throw Failure{kExitDataError, "import " + name_ + ": counter" + (count > 1 ? "s " : " ") + missing +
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

// What the JSON parser has read so far: the offset of the next byte.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*read_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  std::size_t* read_;
};

bool IsNumberByte(char c) {
  return IsAlnum(c) || c == '-' || c == '+' || c == '.';
}

// The one JSON shape export writes: an array of objects with a "counter"
// and a "value", whole numbers. Nothing else is taken. The parser's events
// are followed as a reader of that shape: each refusal names the line and
// what was expected there, and a number is judged by its text as written.
class JsonImport : public nlohmann::json_sax<Json> {
 public:
  JsonImport(std::string_view text, ImportRows& rows) : text_(text), rows_(rows) {}

  void Parse() {
    const CountingIterator first(text_.data(), &read_);
    const CountingIterator last(text_.data() + text_.size(), &read_);
    Json::sax_parse(first, last, this);
  }

  bool null() override { return Literal("null"); }
  bool boolean(bool value) override { return Literal(value ? "true" : "false"); }
  bool number_integer(number_integer_t) override { return Number(); }
  bool number_unsigned(number_unsigned_t) override { return Number(); }
  bool number_float(number_float_t, const string_t&) override { return Number(); }
  bool string(string_t&) override { return NotANumber(); }
  bool binary(binary_t&) override { return NotANumber(); }

  bool start_object(std::size_t) override {
    const std::size_t at = After();
    if (state_ == State::kValue) return NotANumber();
    if (state_ != State::kEntry) ExpectedHere();
    state_ = State::kKey;
    object_line_ = LineAt(at);
    number_.reset();
    value_.reset();
    prev_end_ = read_;
    return true;
  }

  bool key(string_t& name) override {
    const std::size_t at = After();
    if (state_ != State::kKey) ExpectedHere();
    // As written: an escape is no plain letter, whatever it stands for.
    if (text_.substr(at, read_ - at).find('\\') != std::string_view::npos) NoPlainKey(at);
    key_ = name;
    key_end_ = read_;
    state_ = State::kColon;
    prev_end_ = read_;
    return true;
  }

  bool end_object() override {
    After();
    if (state_ != State::kAfterValue) ExpectedHere();  // {}: a key was expected
    if (!number_ || !value_) {
      rows_.Refuse(object_line_, std::string("an object without \"") + (number_ ? "value" : "counter") + "\"");
    }
    rows_.Add(object_line_, *number_, *value_);
    state_ = State::kAfterEntry;
    prev_end_ = read_;
    return true;
  }

  bool start_array(std::size_t) override {
    After();
    if (state_ == State::kValue) return NotANumber();
    if (state_ != State::kTop) ExpectedHere();
    state_ = State::kEntry;
    prev_end_ = read_;
    return true;
  }

  bool end_array() override {
    After();
    state_ = State::kDone;
    prev_end_ = read_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    const std::size_t at = After();
    // A number the parser does not take (+5, 1.) is judged by its text.
    if (state_ == State::kValue && !RunAt(at).empty()) Take(RunAt(at), at);
    // A key the parser does not take (a line break, a bad escape, no end).
    if (state_ == State::kKey && at < text_.size() && text_[at] == '"') NoPlainKey(at);
    ExpectedHere();
  }

 private:
  enum class State {
    kTop,         // the array next
    kEntry,       // an object (or the end of the array) next
    kKey,         // a key next
    kColon,       // ':' next
    kValue,       // the key's number next
    kAfterValue,  // ',' or '}' next
    kAfterEntry,  // ',' or ']' next
    kDone,        // nothing more
  };

  bool Literal(std::string_view text) {
    After();
    if (state_ != State::kValue) ExpectedHere();
    Take(text, prev_end_);
    prev_end_ = read_;
    return true;
  }

  bool Number() {
    const std::size_t at = After();
    if (state_ != State::kValue) ExpectedHere();
    const std::string_view run = RunAt(at);
    Take(run, at);
    // The parser may have read a byte past the number.
    prev_end_ = at + run.size();
    return true;
  }

  bool NotANumber() {
    const std::size_t at = After();
    if (state_ != State::kValue) ExpectedHere();
    CheckKey();
    rows_.Refuse(LineAt(at), "a whole number expected");
  }

  // The key's text as written, judged as a row's.
  void Take(std::string_view text, std::size_t at) {
    CheckKey();
    // JSON has no leading zeros; a reader elsewhere could take 010 as octal.
    if (text.size() > 1 && text[0] == '0') rows_.Refuse(LineAt(at), "number " + Quoted(text) + " with a leading zero");
    const bool counter = key_ == "counter";
    if (!Decimal(text, counter ? kLastCounter : kCounterMax)) {
      rows_.Refuse(object_line_, std::string(counter ? "counter " : "value ") + Quoted(text) +
                                     (counter ? " is not a whole number from 0 to 255"
                                              : " is not a whole number from 0 to 999999999"));
    }
    (counter ? number_ : value_) = std::string(text);
    state_ = State::kAfterValue;
  }

  [[noreturn]] void NoPlainKey(std::size_t at) { rows_.Refuse(LineAt(at), "a key of plain letters expected"); }

  // Once the key's ':' was read, as a reader of the shape judges it.
  void CheckKey() {
    const std::size_t line = LineAt(key_end_);
    if (key_ != "counter" && key_ != "value") {
      rows_.Refuse(line, "unknown key " + Quoted(key_) + " (only \"counter\" and \"value\")");
    }
    if ((key_ == "counter" ? number_ : value_).has_value()) {
      rows_.Refuse(line, "key " + Quoted(key_) + " twice in one object");
    }
  }

  // The first byte after the last token taken that is no space, past the
  // separator the state expects: ',' and ':' make no event of their own.
  std::size_t After() {
    std::size_t at = SkipSpace(prev_end_);
    if (at < text_.size()) {
      const char c = text_[at];
      if (c == ',' && (state_ == State::kAfterValue || state_ == State::kAfterEntry)) {
        state_ = state_ == State::kAfterValue ? State::kKey : State::kEntry;
        prev_end_ = at + 1;
        at = SkipSpace(prev_end_);
      } else if (c == ':' && state_ == State::kColon) {
        state_ = State::kValue;
        prev_end_ = at + 1;
        at = SkipSpace(prev_end_);
      }
    }
    return at;
  }

  std::size_t SkipSpace(std::size_t at) const {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\r' || text_[at] == '\n')) {
      ++at;
    }
    return at;
  }

  std::string_view RunAt(std::size_t at) const {
    std::size_t end = at;
    while (end < text_.size() && IsNumberByte(text_[end])) ++end;
    return text_.substr(at, end - at);
  }

  std::size_t LineAt(std::size_t offset) {
    if (offset < counted_to_) {
      counted_to_ = 0;
      line_ = 1;
    }
    for (; counted_to_ < offset && counted_to_ < text_.size(); ++counted_to_) {
      if (text_[counted_to_] == '\n') ++line_;
    }
    return line_;
  }

  // What the shape expects where the parser stopped, or met what it did
  // not expect.
  [[noreturn]] void ExpectedHere() {
    const std::size_t at = After();
    std::string what;
    switch (state_) {
      case State::kTop:
        what = "an array of counters";
        break;
      case State::kEntry:
        what = "an object {\"counter\": N, \"value\": V}";
        break;
      case State::kKey:
        what = "a key in quotes";
        break;
      case State::kColon:
        what = "':'";
        break;
      case State::kValue:
        CheckKey();
        rows_.Refuse(LineAt(at), "a whole number expected");
      case State::kAfterValue:
        what = "',' or '}'";
        break;
      case State::kAfterEntry:
        what = "',' or ']'";
        break;
      case State::kDone:
        rows_.Refuse(LineAt(at), "nothing expected after the array");
    }
    rows_.Refuse(LineAt(at), what + " expected" +
                                 (at < text_.size() ? ", not " + Quoted(text_.substr(at, 12)) : " before the end"));
  }

  std::string_view text_;
  ImportRows& rows_;
  std::size_t read_ = 0;      // bytes the parser has read
  std::size_t prev_end_ = 0;  // where the last token taken ends
  State state_ = State::kTop;
  std::string key_;
  std::size_t key_end_ = 0;
  std::size_t object_line_ = 1;
  std::optional<std::string> number_;
  std::optional<std::string> value_;
  std::size_t counted_to_ = 0;  // how far LineAt has counted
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
