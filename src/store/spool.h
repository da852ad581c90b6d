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
// kFull: the spool would pass `limit` bytes; kFailed: reported. The entry
// is on the disk when it returns kAppended (fdatasync, after the lock is
// given back; the threads of a process that append together share one).
TSpoolAppend AppendToSpool(TExclusiveLock& lock, TSpoolEntry entry, std::uint64_t limit);
// Off: appends are left to the system to write, for measuring what the
// sync costs. On by default.
void SetSpoolDurable(bool durable);

// One thing a reader found wrong.
struct TSpoolProblem {
  std::uint64_t offset;
  std::string what;  // one line
};

// Reads a spool as a stream, one whole entry at a time, from its header or
// from an offset: the memory it takes is bounded by the largest entry,
// whatever the file's size. A damaged header is said and read past: each
// entry names its own producer and sequence.
class TSpoolReader {
 public:
  // The open file `fd` (not owned) from `from` (0: from the header). When
  // `follow`, a piece at the end that is not whole yet is left for a later
  // Next (an append may be under way); otherwise it is torn.
  TSpoolReader(int fd, std::uint64_t from, bool follow = false);
  // Bytes in memory, for the reader's own tests.
  explicit TSpoolReader(std::string_view bytes, std::uint64_t from = 0);
  TSpoolReader(const TSpoolReader&) = delete;
  TSpoolReader& operator=(const TSpoolReader&) = delete;

  // The next whole entry; false at the end of what is there, or on a read
  // error (Error()).
  bool Next(TSpoolEntry& entry);
  std::uint64_t Offset() const { return offset_; }  // of the entry Next gave
  // Where the last whole entry read ends (from `from` before any).
  std::uint64_t WholeEnd() const { return whole_end_; }
  std::uint64_t End() const { return end_; }  // bytes of the file seen
  const std::string& SpoolId() const { return spool_id_; }  // empty: no header, or a damaged one
  std::int64_t Created() const { return created_; }
  bool HeaderDamaged() const { return header_damaged_; }
  std::uint64_t Torn() const { return torn_; }
  // The first problems met (a few hundred at most; Torn() counts them all).
  const std::vector<TSpoolProblem>& Problems() const { return problems_; }
  int Error() const { return error_; }

 private:
  bool Fill();  // more bytes into the buffer; false at the end or on an error
  void Start(std::string_view header, std::uint64_t from);
  void EndSkip(std::uint64_t to);
  void Problem(std::uint64_t offset, std::string what);

  int fd_ = -1;
  std::string_view bytes_;  // when reading bytes in memory
  bool follow_ = false;
  bool at_end_ = false;
  std::string buffer_;
  std::uint64_t buffer_at_ = 0;  // the file offset of buffer_[0]
  std::uint64_t at_ = 0;         // where the next entry is looked for
  std::uint64_t end_ = 0;        // buffer_at_ + buffer_.size()
  std::uint64_t offset_ = 0;
  std::uint64_t whole_end_ = 0;
  std::uint64_t skipped_from_ = ~std::uint64_t{0};
  std::string spool_id_;
  std::int64_t created_ = 0;
  bool header_damaged_ = false;
  std::uint64_t torn_ = 0;
  std::vector<TSpoolProblem> problems_;
  int error_ = 0;
};

// What a reader found in the spool file, whole in memory: for small
// spools and the tests; the tool and the replay read as a stream.
struct TSpoolContents {
  std::string spool_id;  // the header's; empty when there is none or it is damaged
  std::int64_t created = 0;
  std::uint64_t size = 0;  // bytes read, header included
  // Where the last whole entry ends: what a replay of `entries` has used up
  // (a piece after it may still be being written).
  std::uint64_t whole_end = 0;
  std::vector<TSpoolEntry> entries;
  std::vector<std::uint64_t> offsets;  // of each entry
  std::uint64_t torn = 0;  // pieces skipped: cut short or damaged
  using Problem = TSpoolProblem;
  std::vector<Problem> problems;
};

// Reads the spool's entries not replayed yet (past its cursor); nullopt,
// reported, when it cannot be read.
std::optional<TSpoolContents> ReadSpool(const std::string& path);
// The same from bytes, for the reader's own tests.
TSpoolContents ParseSpool(std::string_view bytes);

// What a spool holds, read as a stream.
struct TSpoolSummary {
  bool exists = false;
  std::string spool_id;
  std::int64_t created = 0;
  bool header_damaged = false;
  std::uint64_t size = 0;
  std::uint64_t replayed_to = 0;  // the replay's cursor: entries before it are done
  std::uint64_t entries = 0;      // past the cursor
  std::uint64_t logged = 0;
  std::uint64_t torn = 0;
  std::optional<std::int64_t> oldest;
  std::optional<std::int64_t> newest;
  std::vector<TSpoolProblem> problems;
};
// Nullopt, reported, when it cannot be read.
std::optional<TSpoolSummary> SummarizeSpool(const std::string& path);

// The replay's cursor of the spool `path` named `spool_id`, `size` bytes
// long: the offset up to which its entries are replayed; 0 when it has none
// (or one of another spool, or past its end). Kept in "<path>.cursor",
// written only under the replay lock.
std::uint64_t ReadSpoolCursor(const std::string& path, const std::string& spool_id, std::uint64_t size);
bool WriteSpoolCursor(const std::string& path, const std::string& spool_id, std::uint64_t offset);

// Under `lock`: gives the spool `path` a fresh header when its own is
// damaged, keeping every entry where it is. True when the header is (now)
// whole or there is no spool.
bool RepairSpoolHeader(TExclusiveLock& lock, const std::string& path);

// Appends to another file of the spool's format (the dead letters).
TSpoolAppend AppendToSpoolFile(TExclusiveLock& lock, const std::string& path, TSpoolEntry entry,
                               std::uint64_t limit);

// Under `lock`: removes the first `replayed_bytes` of the spool `spool_id`
// at `path` (the spool when empty),
// which a replay read and the store acknowledged. Entries appended since
// stay, in a spool of a fresh id, so that no later entry reuses a sequence
// already applied. A spool of another id (another replay got there first)
// is left alone. False, reported, when the spool could not be changed.
bool DropReplayedSpool(TExclusiveLock& lock, const std::string& spool_id, std::uint64_t replayed_bytes,
                       const std::string& path = "");
// The same, unless more than `carry_limit` bytes came after the replayed
// part (kMore: nothing changed; replay those first, so that the lock is not
// held for long). `torn`, when given, counts the pieces skipped after it.
enum class TSpoolFinish { kDone, kMore, kFailed };
TSpoolFinish FinishReplayedSpool(TExclusiveLock& lock, const std::string& path, const std::string& spool_id,
                                 std::uint64_t replayed_bytes, std::uint64_t carry_limit,
                                 std::uint64_t* torn = nullptr);

// What dropping the whole spool found.
struct TSpoolDrop {
  enum class Status { kDropped, kNone, kNoLock, kFailed };
  Status status = Status::kFailed;
  TSpoolSummary dropped;  // what the spool held when it went, past its cursor
};

// Under `lock`, with the replay lock (spoolreplay.h) held by the caller:
// removes the spool, entries appended up to then included, and counts its
// entries as dropped in the figures. kNone: there was no spool; kNoLock and
// kFailed: reported.
TSpoolDrop DropSpool(TExclusiveLock& lock, const std::string& path = "");

std::string SpoolPath();
std::string DeadSpoolPath();

}  // namespace tolvexap
