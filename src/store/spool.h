// The spool: hits a shared store did not take, kept in the data directory
// until they can be replayed. One file, "spool", a header naming the spool
// (its producer id) and then whole entries, each appended in one write
// under the data directory's lock:
//   "TVXE" | u32 payload length | u32 CRC-32 of the payload | payload
// all little-endian. An entry cut short (a crash mid-write) fails its
// length or checksum; a reader skips it, finds the next whole entry, and
// says so.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "counter/datadir.h"

namespace tolvexap {

class TExclusiveLock;

inline constexpr std::uint64_t kDefaultSpoolLimit = std::uint64_t{1} << 30;  // 1 GiB

struct TSpoolEntry {
  // Who sent it and as which call: a connection's producer id and sequence
  // for a hit whose answer never came (the store may have counted it), the
  // spool's own id and the entry's offset for one never sent.
  std::string producer;
  std::uint64_t sequence = 0;
  std::int32_t number = 0;  // as requested
  bool increment = true;
  std::int64_t when = 0;  // seconds since the epoch
  // For the logged actions: the record's month and its parts around the
  // count; empty otherwise.
  std::string month;
  std::string head;
  std::string tail;

  bool Logged() const { return !month.empty(); }
  bool operator==(const TSpoolEntry&) const = default;
};

// The entry's bytes as appended.
std::string EncodeSpoolEntry(const TSpoolEntry& entry);

enum class TSpoolAppend { kAppended, kFull, kFailed };

// Appends one hit under `lock` (the data directory's). An entry with an
// empty producer is given the spool's own id and its offset as sequence.
// kFull: the spool would pass `limit` bytes; kFailed: reported.
TSpoolAppend AppendToSpool(TExclusiveLock& lock, TSpoolEntry entry, std::uint64_t limit);

// What a reader found in the spool file.
struct TSpoolContents {
  std::string spool_id;  // the header's; empty when there is no spool
  std::int64_t created = 0;
  std::uint64_t size = 0;  // bytes read, header included
  // Where the last whole entry ends: what a replay of `entries` has used up
  // (a piece after it may still be being written).
  std::uint64_t whole_end = 0;
  std::vector<TSpoolEntry> entries;
  std::vector<std::uint64_t> offsets;  // of each entry
  std::uint64_t torn = 0;  // pieces skipped: cut short or damaged
  struct Problem {
    std::uint64_t offset;
    std::string what;  // one line
  };
  std::vector<Problem> problems;
};

// Reads the whole spool; nullopt, reported, when it cannot be read.
std::optional<TSpoolContents> ReadSpool(const std::string& path);
// The same from bytes, for the reader's own tests.
TSpoolContents ParseSpool(std::string_view bytes);

// Under `lock`: removes the first `replayed_bytes` of the spool `spool_id`,
// which a replay read and the store acknowledged. Entries appended since
// stay, in a spool of a fresh id, so that no later entry reuses a sequence
// already applied. A spool of another id (another replay got there first)
// is left alone. False, reported, when the spool could not be changed.
bool DropReplayedSpool(TExclusiveLock& lock, const std::string& spool_id, std::uint64_t replayed_bytes);

// What dropping the whole spool found.
struct TSpoolDrop {
  enum class Status { kDropped, kNone, kNoLock, kFailed };
  Status status = Status::kFailed;
  TSpoolContents dropped;  // what the spool held when it went
};

// Under `lock`, with the replay lock (spoolreplay.h) held by the caller:
// removes the spool, entries appended up to then included, and counts its
// entries as dropped in the figures. kNone: there was no spool; kNoLock and
// kFailed: reported.
TSpoolDrop DropSpool(TExclusiveLock& lock);

std::string SpoolPath();

}  // namespace tolvexap
