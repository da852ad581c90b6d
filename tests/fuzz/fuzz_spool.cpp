// The spool reader over any bytes, as a damaged data directory could hold
// them. What it yields must be what was appended: every entry re-encodes to
// the very bytes at its offset (so its checksum holds), entries never
// overlap, never pass the last whole one, and never outnumber the frames.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/spool.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_spool: %s\n", what);
  std::abort();
}

// Frames that could hold an entry: each starts with the magic.
std::size_t MagicCount(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t at = bytes.find("TVXE"); at != std::string_view::npos; at = bytes.find("TVXE", at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tolvexap::TSpoolContents contents = tolvexap::ParseSpool(bytes);

  if (contents.entries.size() != contents.offsets.size()) Fail("entries and offsets differ in number");
  if (contents.entries.size() > MagicCount(bytes)) Fail("more entries than frames");
  if (contents.whole_end > size) Fail("whole_end past the bytes");
  // A damaged header is read past; a whole one is never read as an entry.
  if (!contents.spool_id.empty() && !contents.offsets.empty() && contents.offsets[0] < 64) {
    Fail("an entry inside a whole header");
  }

  std::uint64_t end = 0;
  for (std::size_t i = 0; i < contents.entries.size(); ++i) {
    const std::uint64_t offset = contents.offsets[i];
    if (offset < end) Fail("entries overlap or go backwards");
    const std::string encoded = tolvexap::EncodeSpoolEntry(contents.entries[i]);
    if (offset + encoded.size() > size) Fail("an entry past the bytes");
    if (bytes.substr(static_cast<std::size_t>(offset), encoded.size()) != encoded) {
      Fail("an entry does not re-encode to its bytes");
    }
    end = offset + encoded.size();
  }
  if (!contents.entries.empty() && end != contents.whole_end) Fail("whole_end is not the last entry's end");

  // Read from an entry's offset, as a replay resumes from its cursor: the
  // same entries from there on.
  if (!contents.entries.empty()) {
    const std::size_t from = contents.entries.size() / 2;
    tolvexap::TSpoolReader reader(bytes, contents.offsets[from]);
    tolvexap::TSpoolEntry entry;
    for (std::size_t i = from; i < contents.entries.size(); ++i) {
      if (!reader.Next(entry) || entry != contents.entries[i] || reader.Offset() != contents.offsets[i]) {
        Fail("a read from an entry's offset differs");
      }
    }
    if (reader.Next(entry)) Fail("a read from an entry's offset finds more");
  }

  // What was read is read again alike.
  const tolvexap::TSpoolContents again = tolvexap::ParseSpool(bytes);
  if (again.entries != contents.entries || again.torn != contents.torn) Fail("a second read differs");
  return 0;
}
