// The tool's access-log reader over any bytes, as a damaged or hostile log
// could hold them. The first input byte picks the month and how the rest is
// cut into blocks; the records and problems must not depend on the cut, come
// in file order, lie inside the bytes, and keep to their bounds; a record
// written out again in the log's layout is the very bytes it was read from;
// every field shown through DisplayForm is valid UTF-8 without control
// characters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "counter/logformat.h"
#include "ctl/logreader.h"

namespace {

using tolvexap::ctl::AccessLogParser;
using tolvexap::ctl::LogProblem;
using tolvexap::ctl::LogRecord;
using tolvexap::ctl::LogVisitor;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_logreader: %s\n", what);
  std::abort();
}

// What a read yields, copied out of the parser's views.
struct Seen {
  std::vector<std::string> events;
  std::optional<std::uint64_t> pending;
  bool operator==(const Seen&) const = default;
};

bool ValidShown(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    if (length == 0 || byte > 0xF4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

class Recorder : public LogVisitor {
 public:
  Recorder(Seen& seen, std::string_view bytes, int month) : seen_(seen), bytes_(bytes), month_(month) {}

  void OnRecord(const LogRecord& record) override {
    Order(record.offset);
    if (record.day < 1 || record.day > 31 || record.hour > 23 || record.minute > 59 || record.second > 60) {
      Fail("a record with an impossible time");
    }
    std::string event = "R" + std::to_string(record.offset) + " " + std::to_string(record.number) + " " +
                        std::to_string(record.count);
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (record.fields[i].size() > tolvexap::ctl::kKeptValueBytes) Fail("a field kept past its bound");
      const std::string shown = tolvexap::ctl::DisplayForm(record.fields[i]);
      if (!ValidShown(shown)) Fail("a field shown with raw control or non-UTF-8 bytes");
      event += "|" + shown + (record.cut[i] ? "+" : "");
    }
    seen_.events.push_back(std::move(event));
    Reformats(record);
  }
  void OnProblem(const LogProblem& problem) override {
    Order(problem.offset);
    for (const char c : problem.what) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) Fail("a problem that is not one printable line");
    }
    seen_.events.push_back("P" + std::to_string(problem.offset) + " " + problem.what);
  }

 private:
  // The record in the writer's layout, from what the reader made of it.
  void Reformats(const LogRecord& record) {
    for (const bool cut : record.cut) {
      if (cut) return;  // kept by its first bytes only
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026/%02d/%02d %02d:%02d:%02d ", month_, record.day, record.hour, record.minute,
                  record.second);
    char count[16];
    std::snprintf(count, sizeof count, "%09u", record.count);
    std::string text = stamp + std::to_string(record.number) + tolvexap::kNumberCountSeparator + count + '\n';
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (record.fields[i].empty()) continue;
      text += tolvexap::kLogFieldLabels[i];
      text += record.fields[i];
      text += '\n';
    }
    text += '\n';
    if (bytes_.substr(static_cast<std::size_t>(record.offset), text.size()) != text) {
      Fail("a record does not re-format to its bytes");
    }
  }

  void Order(std::uint64_t offset) {
    if (offset >= bytes_.size()) Fail("an offset past the bytes");
    if (offset < last_) Fail("events out of file order");
    last_ = offset;
  }

  Seen& seen_;
  std::string_view bytes_;
  int month_;
  std::uint64_t last_ = 0;
};

Seen Read(std::string_view bytes, int month, std::size_t block) {
  Seen seen;
  Recorder recorder(seen, bytes, month);
  AccessLogParser parser(2026, month, recorder);
  for (std::size_t at = 0; at < bytes.size(); at += block) parser.Feed(bytes.substr(at, block));
  seen.pending = parser.Finish();
  if (seen.pending && *seen.pending >= bytes.size()) Fail("a pending record past the bytes");
  if (parser.BytesFed() != bytes.size()) Fail("bytes fed miscounted");
  if (parser.Records() + parser.Problems() != seen.events.size()) Fail("records and problems miscounted");
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int month = 1 + data[0] % 12;
  const std::size_t block = 1 + (data[0] >> 4);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Seen whole = Read(bytes, month, bytes.empty() ? 1 : bytes.size());
  const Seen cut = Read(bytes, month, block);
  if (!(whole == cut)) Fail("the blocks the bytes came in changed what was read");
  return 0;
}
