/*
 * Keeps hits on disk as framed, checksummed entries behind a 64-byte header, and reads them back,
 * skipping damaged stretches. Appending, mending the header, replacing and removing the file run
 * under the lock the caller passes in; the fdatasync after an append comes once that lock is
 * released. TSpoolReader walks the entries from a given offset, and a small cursor file beside the
 * spool tells how far a replay has got. The random id in the header ties these together: a cursor
 * counts for the spool it names, and an entry without a producer takes that id, with its own
 * offset as sequence. Finishing a replay carries later entries into a new file under a new id, or
 * removes the spool when there are none.
 */
#include "store/spool.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "classlib/descriptor.h"
#include "classlib/hostlog.h"
#include "classlib/text.h"
#include "counter/datadir.h"
#include "counter/datafile.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"

namespace tolvexap {
namespace {

// "TVXSPOOL1 <32 hex digits of id> <20 digits of creation time>\n"
constexpr std::string_view kHeaderMagic = "TVXSPOOL1 ";
constexpr std::size_t kIdDigits = 32;
// 10 + 32 + 1 + 20 + 1 bytes. The size must stay fixed: the first entry starts at offset 64, and a
// damaged header is overwritten in place without moving the entries behind it.
constexpr std::size_t kHeaderSize = kHeaderMagic.size() + kIdDigits + 1 + 20 + 1;
static_assert(kHeaderSize == 64);
constexpr std::string_view kEntryMagic = "TVXE";
// Magic, payload length and payload CRC, four bytes each. The CRC covers the payload alone, so the
// magic and the length are checked on their own before it is trusted to mean anything.
constexpr std::size_t kEntryFrame = 4 + 4 + 4;
// Far above any real entry (a few KiB of request fields): a length past it
// is damage, not an entry.
constexpr std::uint32_t kLargestPayload = 1u << 24;
// Set before the header's hex digits to form the spool id that entries and cursors carry; the
// header itself holds the digits without it.
constexpr std::string_view kProducerPrefix = "spool-";

enum Flags : std::uint8_t { kIncrement = 1 };

// Little-endian whatever the machine: 258 (0x102) becomes the bytes 02 01 00 00. ReadU32 and
// Reader undo exactly this.
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutBytes(std::string& out, std::string_view bytes) {
  PutU32(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

// Reads little-endian fields off a payload; any read past its end fails it.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool U8(std::uint8_t& v) {
    // at_ moves only after such a check, so it stays at or below the size and the unsigned
    // subtraction cannot wrap.
    if (bytes_.size() - at_ < 1) return false;
    v = static_cast<std::uint8_t>(bytes_[at_++]);
    return true;
  }
  bool U32(std::uint32_t& v) {
    std::uint64_t wide = 0;
    if (!Little(4, wide)) return false;
    v = static_cast<std::uint32_t>(wide);
    return true;
  }
  bool U64(std::uint64_t& v) { return Little(8, v); }
  // When the length reads well but the bytes are missing, at_ has already moved past the length:
  // after a failure the whole payload is to be given up, as Next does.
  bool Bytes(std::string& v) {
    std::uint32_t length = 0;
    if (!U32(length) || bytes_.size() - at_ < length) return false;
    v.assign(bytes_.substr(at_, length));
    at_ += length;
    return true;
  }
  // A payload with bytes left over after its last field counts as damaged, so Next asks this last.
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  bool Little(std::size_t n, std::uint64_t& v) {
    if (bytes_.size() - at_ < n) return false;
    v = 0;
    // The cast to an unsigned byte comes first: a char of 0x80 or above may be negative, and
    // widening it directly would set all the higher bits.
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(bytes_[at_ + i])} << (8 * i);
    at_ += n;
    return true;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::uint32_t Crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Checks no bounds: the caller must have four bytes at `at`, which Next ensures by first waiting
// for a whole frame.
std::uint32_t ReadU32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return v;
}

// Builds a header under a new random id; `id_out`, which may be null, receives that id with its
// prefix. Two spools at the same path thus differ by id, which is how a stale cursor or a late
// finish is told apart.
std::string MakeHeader(std::string* id_out) {
  std::array<unsigned char, kIdDigits / 2> random{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until all
  // 16 are there.
  while (got < random.size()) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string id;
  for (const unsigned char byte : random) AppendHexByte(id, byte);
  char created[24];
  // Padded with zeros to 20 digits, which keeps the header at its fixed 64 bytes.
  std::snprintf(created, sizeof created, "%020lld", static_cast<long long>(std::time(nullptr)));
  std::string header = std::string(kHeaderMagic) + id + " " + created + "\n";
  if (id_out != nullptr) *id_out = std::string(kProducerPrefix) + id;
  return header;
}

// The producer id a header names; empty when it is not a header.
std::string IdOfHeader(std::string_view header, std::int64_t* created) {
  if (header.size() < kHeaderSize || header.substr(0, kHeaderMagic.size()) != kHeaderMagic ||
      header[kHeaderSize - 1] != '\n') {
    return {};
  }
  const std::string_view id = header.substr(kHeaderMagic.size(), kIdDigits);
  if (id.find_first_not_of(kLowerHexDigits) != std::string_view::npos) return {};
  // The creation time is parsed but not checked: text that is no number gives 0, and the header
  // still counts as good by its id.
  if (created != nullptr) {
    *created = std::strtoll(std::string(header.substr(kHeaderMagic.size() + kIdDigits + 1, 20)).c_str(), nullptr, 10);
  }
  return std::string(kProducerPrefix) + std::string(id);
}

// The id in the header of the open spool `fd`; empty when it has none.
std::string IdOfFile(int fd) {
  // pread leaves the descriptor's position alone. A file shorter than 64 bytes gives an empty id,
  // the same as a damaged header.
  char header[kHeaderSize];
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  return n == static_cast<ssize_t>(kHeaderSize) ? IdOfHeader(std::string_view(header, kHeaderSize), nullptr) : "";
}

std::string Subject(const std::string& path) { return "spool " + path; }
bool AppendWhole(int fd, off_t start, std::string_view first, std::string_view second, int& error);

constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kMostProblems = 200;
// An offset no real file reaches, so that a skip starting at offset 0 can still be told from no
// skip at all.
constexpr std::uint64_t kNotSkipping = ~std::uint64_t{0};
constexpr std::string_view kCursorMagic = "TVXCURSOR1 ";

std::string CursorPath(const std::string& path) { return path + std::string(kSpoolCursorSuffix); }

// The threads of this process that appended since the last fdatasync: one
// of them syncs for all. Never destroyed: a hit may come as statics go.
struct SyncGroup {
  std::mutex mutex;
  std::condition_variable synced_cv;
  // `written` numbers the appends announced so far, and `synced` is the highest number a
  // successful sync has covered; a thread is done once `synced` reaches its own number. `syncing`
  // lets one thread at a time call fdatasync.
  std::uint64_t written = 0;
  std::uint64_t synced = 0;
  bool syncing = false;
};
SyncGroup& Syncs() {
  static auto* group = new SyncGroup;
  return *group;
}
std::atomic<bool> g_durable{true};

// After this thread's append to `fd`: returns once a sync begun after it
// has ended; the errno of a failed one, else 0.
int SyncAppended(int fd) {
  // Say threads 1, 2 and 3 append: 1 starts a sync with upto = 1, and 2 and 3 take their numbers
  // while it runs. When it ends, synced is 1; one of the two wakes first, syncs with upto = 3, and
  // the other then finds itself covered. Three appends cost two syncs.
  SyncGroup& group = Syncs();
  std::unique_lock<std::mutex> lock(group.mutex);
  const std::uint64_t mine = ++group.written;
  while (group.synced < mine) {
    if (group.syncing) {
      group.synced_cv.wait(lock);
      continue;
    }
    group.syncing = true;
    // Taken before the lock is released: appends numbered during the sync may have missed it, and
    // must not be counted as covered by it.
    const std::uint64_t upto = group.written;
    lock.unlock();
    const int error = RetryingInterrupts([fd] { return ::fdatasync(fd); }) == 0 ? 0 : errno;
    lock.lock();
    // Cleared and announced before the error is looked at. Otherwise a failed sync would leave the
    // waiters asleep with nobody syncing for them.
    group.syncing = false;
    group.synced_cv.notify_all();
    if (error != 0) return error;  // another waiter tries its own
    group.synced = std::max(group.synced, upto);
  }
  return 0;
}

// A new file's name reaches the disk with its directory.
int SyncDirectoryOf(const std::string& path) {
  const std::string directory = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  const UniqueFd fd(OpenRetrying(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return ::fsync(fd.Get()) == 0 ? 0 : errno;
}

// Writes `text` to `path` whole, through a file beside it renamed over it.
bool ReplaceFile(const std::string& path, std::string_view text, int& error) {
  // The rename swaps the name in one step, so a reader finds the old text or the new, not a half.
  // A file left over from an earlier try is removed first, since the new text is appended to what
  // is opened.
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  DataFile out;
  DataFileFault owner_fault;
  if (const DataFileFault fault = OpenDataFile(fresh, O_APPEND, true, out, owner_fault)) {
    error = fault.error;
    return false;
  }
  if (!AppendWhole(out.fd.Get(), 0, text, {}, error) || ::rename(fresh.c_str(), path.c_str()) != 0) {
    // AppendWhole has set the error if the write failed; it is still 0 when the rename did, and
    // errno then holds the reason.
    if (error == 0) error = errno;
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

// Appends in one write; a write cut short is taken back, so no part of an
// entry is left for the next one to follow.
bool AppendWhole(int fd, off_t start, std::string_view first, std::string_view second, int& error) {
  // `start` must be the file's size before the write, so the file must not grow in between; the
  // spool's appender holds its lock for that. If cutting the file back fails too, that error
  // replaces the write's.
  const IoResult appended = WriteFully(fd, first, second);
  if (appended.done == first.size() + second.size()) return true;
  error = appended.error;
  if (appended.done > 0 && ::ftruncate(fd, start) != 0) error = errno;
  return false;
}

}  // namespace

std::string SpoolPath() { return DataDirectory() + "/" + kSpoolFileName; }

// The order and widths here must match the reads in TSpoolReader::Next, since no field carries a
// tag. The fixed fields take 1 + 4 + 8 + 8 bytes and the four length prefixes 16, so with empty
// strings an entry is 37 bytes of payload behind a 12-byte frame, 49 in all.
std::string EncodeSpoolEntry(const TSpoolEntry& entry) {
  std::string payload;
  payload += static_cast<char>(entry.increment ? kIncrement : 0);
  // A negative number goes through its unsigned form and comes back by the opposite cast: -1 is
  // stored as FF FF FF FF.
  PutU32(payload, static_cast<std::uint32_t>(entry.number));
  PutU64(payload, entry.sequence);
  PutU64(payload, static_cast<std::uint64_t>(entry.when));
  PutBytes(payload, entry.producer);
  PutBytes(payload, entry.month);
  PutBytes(payload, entry.head);
  PutBytes(payload, entry.tail);
  std::string framed(kEntryMagic);
  PutU32(framed, static_cast<std::uint32_t>(payload.size()));
  PutU32(framed, Crc(payload));
  return framed + payload;
}


std::string DeadSpoolPath() { return DataDirectory() + "/" + kDeadSpoolFileName; }

void SetSpoolDurable(bool durable) { g_durable.store(durable, std::memory_order_relaxed); }

// The descriptor stays the caller's and must be open as long as the reader is used. With `follow`,
// the end of the file is not final: a later Next looks for what has been appended since. If the
// header cannot be read, Error tells why and Next gives nothing.
TSpoolReader::TSpoolReader(int fd, std::uint64_t from, bool follow) : fd_(fd), follow_(follow) {
  char header[kHeaderSize];
  const IoResult got = ReadFullyAt(fd, header, sizeof header, 0);
  if (got.error != 0) {
    error_ = got.error;
    at_end_ = true;
    follow_ = false;
    return;
  }
  Start(std::string_view(header, got.done), from);
}

// Keeps a view, not a copy: the bytes must outlive the reader.
TSpoolReader::TSpoolReader(std::string_view bytes, std::uint64_t from) : bytes_(bytes) {
  Start(bytes.substr(0, std::min(bytes.size(), kHeaderSize)), from);
}

void TSpoolReader::Start(std::string_view header, std::uint64_t from) {
  // A good header moves a start inside it to 64. A damaged one leaves `from` as it is, so from 0
  // the search in Next runs over the header's bytes to the first entry magic. An empty file is no
  // damage: it has no id and no problem is noted.
  at_ = from;
  if (!header.empty()) {
    spool_id_ = IdOfHeader(header, &created_);
    if (spool_id_.empty()) {
      header_damaged_ = true;
      Problem(0, "the spool header is damaged; the entries after it are read without it");
    } else {
      at_ = std::max<std::uint64_t>(from, kHeaderSize);
    }
  }
  // From here on buffer_ holds the file's bytes from buffer_at_ up to end_, and at_ lies between
  // the two; all of them are offsets in the file.
  buffer_at_ = end_ = whole_end_ = at_;
}

void TSpoolReader::Problem(std::uint64_t offset, std::string what) {
  // Past the limit problems are dropped, so a badly damaged file cannot fill the memory; torn_
  // goes on counting.
  if (problems_.size() < kMostProblems) problems_.push_back({offset, std::move(what)});
}

// Closes a damaged stretch and counts it once, however many false magics were tried inside it.
// Does nothing when no stretch is open, so Next can call it before each whole entry.
void TSpoolReader::EndSkip(std::uint64_t to) {
  if (skipped_from_ == kNotSkipping) return;
  ++torn_;
  Problem(skipped_from_, "an entry cut short or damaged at offset " + std::to_string(skipped_from_) + " (" +
                             std::to_string(to - skipped_from_) + " bytes) skipped");
  skipped_from_ = kNotSkipping;
}

bool TSpoolReader::Fill() {
  // An error is final. The end is final only without `follow`; with it each call reads again from
  // end_.
  if (error_ != 0 || (at_end_ && !follow_)) return false;
  // What lies before the next entry is done with: the buffer holds one
  // block, or one entry at most.
  if (at_ > buffer_at_) {
    buffer_.erase(0, static_cast<std::size_t>(std::min<std::uint64_t>(at_ - buffer_at_, buffer_.size())));
    buffer_at_ = at_;
  }
  std::size_t got = 0;
  if (fd_ >= 0) {
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kReadBlock);
    const IoResult read = ReadFullyAt(fd_, buffer_.data() + had, kReadBlock, static_cast<off_t>(end_));
    buffer_.resize(had + read.done);
    got = read.done;
    if (read.error != 0) {
      error_ = read.error;
      return false;
    }
  } else {
    const std::uint64_t left = end_ < bytes_.size() ? bytes_.size() - end_ : 0;
    got = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadBlock));
    buffer_.append(bytes_.substr(static_cast<std::size_t>(end_), got));
  }
  end_ += got;
  // A short block marks the end but may still bring bytes, so the result tells whether anything
  // was read, not whether the end is reached.
  if (got < kReadBlock) at_end_ = true;
  return got > 0;
}

bool TSpoolReader::Next(TSpoolEntry& entry) {
  // Whether `n` bytes from at_ are in the buffer, reading more if need be.
  const auto have = [this](std::uint64_t n) {
    while (end_ - at_ < n) {
      if (!Fill()) return false;
    }
    return true;
  };
  while (error_ == 0) {
    bool whole = false;
    bool incomplete = false;
    std::uint64_t length = 0;
    if (!have(kEntryFrame)) {
      if (error_ != 0) return false;
      // Ends cleanly: no bytes left and no damage open. With 1 to 11 bytes left, or a stretch
      // still open, the code below has to wait for more or report it.
      if (end_ == at_ && skipped_from_ == kNotSkipping) return false;
      incomplete = true;
    } else {
      std::string_view frame(buffer_.data() + (at_ - buffer_at_), kEntryFrame);
      // The length is bounded before it is waited for; otherwise a damaged one could make the
      // reader buffer up to 4 GiB looking for the entry's end.
      if (frame.substr(0, 4) == kEntryMagic && ReadU32(frame, 4) <= kLargestPayload) {
        length = ReadU32(frame, 4);
        if (!have(kEntryFrame + length)) {
          if (error_ != 0) return false;
          incomplete = true;
        } else {
          // Taken anew rather than extended from `frame`: the wait for the payload may have called
          // Fill, which shifts and reallocates the buffer.
          const std::string_view bytes(buffer_.data() + (at_ - buffer_at_), kEntryFrame + length);
          const std::string_view payload = bytes.substr(kEntryFrame);
          if (Crc(payload) == ReadU32(bytes, 8)) {
            Reader reader(payload);
            std::uint8_t flags = 0;
            std::uint32_t number = 0;
            std::uint64_t when = 0;
            TSpoolEntry read;
            whole = reader.U8(flags) && reader.U32(number) && reader.U64(read.sequence) && reader.U64(when) &&
                    reader.Bytes(read.producer) && reader.Bytes(read.month) && reader.Bytes(read.head) &&
                    reader.Bytes(read.tail) && reader.AtEnd() &&
                    (flags & ~std::uint8_t{kIncrement}) == 0;  // a flag no writer sets is damage
            if (whole) {
              read.increment = (flags & kIncrement) != 0;
              read.number = static_cast<std::int32_t>(number);
              read.when = static_cast<std::int64_t>(when);
              // The caller's entry is written here alone, so a damaged candidate leaves it
              // untouched.
              entry = std::move(read);
            }
          }
        }
      }
    }
    if (whole) {
      // at_ is where this entry starts, hence where the damage before it ends. Then offset_ keeps
      // the entry's start and whole_end_ the byte after it.
      EndSkip(at_);
      offset_ = at_;
      at_ += kEntryFrame + length;
      whole_end_ = at_;
      return true;
    }
    // An append may still be writing what lies at the end: looked at again
    // by a later call.
    if (incomplete && follow_) return false;
    // Not an entry here: look for the next one.
    if (skipped_from_ == kNotSkipping) skipped_from_ = at_;
    // Say the entry at 100 is damaged and the next magic stands at 180: at_ becomes 180 while
    // skipped_from_ stays 100. If 180 proves whole, 80 bytes are reported skipped; if not, the
    // search goes on in the same stretch.
    for (;;) {
      const std::string_view rest(buffer_.data() + (at_ - buffer_at_), end_ - at_);
      // Searching from 1 passes over the magic at at_ itself, which has just failed; from 0 the
      // loop would find it for ever.
      const std::size_t next = rest.size() > 1 ? rest.find(kEntryMagic, 1) : std::string_view::npos;
      if (next != std::string_view::npos) {
        at_ += next;
        break;
      }
      // Keep the bytes a magic cut by the block's end may start with.
      at_ = std::max(at_ + 1, end_ >= kEntryMagic.size() - 1 ? end_ - (kEntryMagic.size() - 1) : 0);
      // With end_ at 1000 the search resumes at 997, keeping three bytes. When fewer remained, the
      // step by one above makes progress, and this line holds it at the end.
      if (at_ > end_) at_ = end_;
      if (!Fill()) {
        if (error_ != 0) return false;
        // The open stretch is kept: a later call goes on from at_ once more has been appended, and
        // it is reported when a whole entry ends it.
        if (follow_) return false;
        at_ = end_;
        EndSkip(end_);
        return false;
      }
    }
  }
  return false;
}

TSpoolContents ParseSpool(std::string_view bytes) {
  TSpoolContents contents;
  contents.size = bytes.size();
  TSpoolReader reader(bytes);
  TSpoolEntry entry;
  while (reader.Next(entry)) {
    contents.offsets.push_back(reader.Offset());
    contents.entries.push_back(std::move(entry));
  }
  contents.spool_id = reader.SpoolId();
  contents.created = reader.Created();
  contents.whole_end = reader.WholeEnd();
  contents.torn = reader.Torn();
  contents.problems = reader.Problems();
  return contents;
}

// Where a replay goes on, or 0 for the start, which is the answer to every doubt: no cursor, an
// unreadable one, another spool's, or an offset outside the file.
std::uint64_t ReadSpoolCursor(const std::string& path, const std::string& spool_id, std::uint64_t size) {
  if (spool_id.empty()) return 0;
  const ReadableFile file = OpenForReading(CursorPath(path), O_NOFOLLOW);
  if (!file.Regular()) return 0;
  char text[128];
  const IoResult got = ReadFullyAt(file.fd.Get(), text, sizeof text, 0);
  const std::string_view line(text, got.done);
  // "TVXCURSOR1 <spool id> <offset>\n"
  const std::string expected = std::string(kCursorMagic) + spool_id + " ";
  // The id must match the open spool's: a cursor left from a spool since replaced holds an offset
  // into other contents. The final newline shows that the line is complete.
  if (got.error != 0 || line.substr(0, expected.size()) != expected || line.back() != '\n') return 0;
  const std::string_view digits = line.substr(expected.size(), line.size() - expected.size() - 1);
  // Nineteen digits always fit 64 bits, so the conversion below cannot overflow.
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  const std::uint64_t offset = std::strtoull(std::string(digits).c_str(), nullptr, 10);
  // Past the end it names no place in this file: everything is replayed
  // again rather than dropped unsent.
  return offset >= kHeaderSize && offset <= size ? offset : 0;
}

// Written through ReplaceFile, so a failure part way leaves the previous cursor in force. The id
// goes in with its prefix, as ReadSpoolCursor compares it.
bool WriteSpoolCursor(const std::string& path, const std::string& spool_id, std::uint64_t offset) {
  int error = 0;
  if (ReplaceFile(CursorPath(path), std::string(kCursorMagic) + spool_id + " " + std::to_string(offset) + "\n",
                  error)) {
    return true;
  }
  ReportError(WithErrno("spool cursor " + CursorPath(path) + ": not written", error));
  return false;
}

namespace {

// The entries of `fd` from `from` counted into `summary`.
void Summarize(int fd, std::uint64_t from, TSpoolSummary& summary) {
  TSpoolReader reader(fd, from);
  TSpoolEntry entry;
  while (reader.Next(entry)) {
    ++summary.entries;
    if (entry.Logged()) ++summary.logged;
    // The first entry is compared with itself through value_or, so both times stay unset for a
    // spool without entries.
    summary.oldest = std::min(summary.oldest.value_or(entry.when), entry.when);
    summary.newest = std::max(summary.newest.value_or(entry.when), entry.when);
  }
  summary.spool_id = reader.SpoolId();
  summary.created = reader.Created();
  summary.header_damaged = reader.HeaderDamaged();
  summary.torn = reader.Torn();
  summary.problems = reader.Problems();
  summary.replayed_to = from;
}

// The header's id of the open spool, and its cursor.
std::uint64_t CursorOf(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 0;
  return ReadSpoolCursor(path, IdOfFile(fd), static_cast<std::uint64_t>(info.st_size));
}

}  // namespace

// A missing spool gives empty contents, a failure to open or read gives nothing, and a caller can
// tell the two apart. Entries before the cursor are left out.
std::optional<TSpoolContents> ReadSpool(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe put at this path, and O_NOFOLLOW
  // refuses a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TSpoolContents{};
    ReportError(WithErrno("spool " + path + ": cannot be opened", errno));
    return std::nullopt;
  }
  const UniqueFd owned(fd);
  TSpoolContents contents;
  TSpoolReader reader(fd, CursorOf(fd, path));
  TSpoolEntry entry;
  while (reader.Next(entry)) {
    contents.offsets.push_back(reader.Offset());
    contents.entries.push_back(std::move(entry));
  }
  if (reader.Error() != 0) {
    ReportError(WithErrno("spool " + path + ": read failed", reader.Error()));
    return std::nullopt;
  }
  contents.spool_id = reader.SpoolId();
  contents.created = reader.Created();
  contents.size = reader.End();
  contents.whole_end = reader.WholeEnd();
  contents.torn = reader.Torn();
  contents.problems = reader.Problems();
  return contents;
}

// A missing file is an answer too: the summary comes back with `exists` false, while nothing at
// all means the spool could not be opened or is no regular file.
std::optional<TSpoolSummary> SummarizeSpool(const std::string& path) {
  TSpoolSummary summary;
  const ReadableFile file = OpenForReading(path, O_NOFOLLOW);
  if (file.error == ENOENT) return summary;
  if (!file.Regular()) {
    ReportError(file.error != 0 ? WithErrno("spool " + path + ": cannot be opened", file.error)
                                : "spool " + path + ": is not a regular file; not read");
    return std::nullopt;
  }
  summary.exists = true;
  summary.size = static_cast<std::uint64_t>(file.info.st_size);
  Summarize(file.fd.Get(), CursorOf(file.fd.Get(), path), summary);
  return summary;
}

namespace {

// Under the lock: a fresh header over a damaged one, or an empty file for
// one too short to hold any entry. The reason said, else empty.
std::string MendHeader(int fd, off_t size, const std::string& path, int& error) {
  if (size == 0 || !IdOfFile(fd).empty()) return "";
  if (size < static_cast<off_t>(kHeaderSize)) {
    if (::ftruncate(fd, 0) != 0) error = errno;
    return "shorter than its header and holding no entry; emptied";
  }
  // Same size as the old header, so each entry keeps its offset. The id is new, however: an
  // earlier cursor no longer matches and reading starts over, while the entries still carry the
  // producer and sequence stored in them.
  const std::string header = MakeHeader(nullptr);
  const IoResult wrote = WriteFullyAt(fd, header.data(), header.size(), 0);
  if (wrote.done != header.size()) {
    error = wrote.error;
    return "its header is damaged, and a fresh one could not be written";
  }
  static_cast<void>(path);
  return "its header was damaged: a fresh one written, every entry kept";
}

}  // namespace

// True means the header is in order afterwards, which includes a missing file and one that needed
// nothing; false means the lock or the mending failed. The reports are collected under the lock
// and sent after it.
bool RepairSpoolHeader(TExclusiveLock& lock, const std::string& path) {
  DeferredReports reports;
  bool mended = false;
  {
    TExclusiveLockHolder held(lock);
    if (!held.Held()) return false;
    DataFile file;
    DataFileFault owner_fault;
    if (const DataFileFault fault = OpenDataFile(path, 0, false, file, owner_fault)) {
      if (fault.error == ENOENT) return true;
      reports.Add(Subject(path), fault);
    } else {
      int error = 0;
      const std::string said = MendHeader(file.fd.Get(), file.size, path, error);
      mended = error == 0;
      if (!said.empty()) {
        if (error == 0) reports.Add(Subject(path), said);
        else reports.Add(Subject(path), said, error);
      }
    }
  }
  reports.Send();
  return mended;
}

TSpoolAppend AppendToSpool(TExclusiveLock& lock, TSpoolEntry entry, std::uint64_t limit) {
  return AppendToSpoolFile(lock, SpoolPath(), std::move(entry), limit);
}

namespace {

// A spool that cannot be written (a full disk) fails every hit alike: its
// line is said once in ten seconds, with the count of those unsaid.
class TNotKeptLines {
 public:
  // The subject to say now, or nothing when the line is one of the unsaid.
  std::optional<std::string> Subject(const std::string& subject) {
    constexpr auto kEvery = std::chrono::seconds(10);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(mutex_);
    // Failures at seconds 0 to 9, one each, give one line and nine unsaid; the one at second 10 is
    // said with "and 9 more". Different files share this clock, and unsaid failures wait for the
    // next failure to be told.
    if (said_ && now - *said_ < kEvery) {
      ++unsaid_;
      return std::nullopt;
    }
    said_ = now;
    std::string line = subject + ", hit not kept";
    if (unsaid_ != 0) line += " (and " + std::to_string(unsaid_) + " more since the last such line)";
    unsaid_ = 0;
    return line;
  }

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> said_;
  std::uint64_t unsaid_ = 0;
};

TNotKeptLines& NotKeptLines() {
  static auto* lines = new TNotKeptLines;  // never destroyed: hits may fail during exit
  return *lines;
}

}  // namespace

// Under the lock it opens or creates the file, mends its header if need be, settles the entry's
// ids, checks the limit and writes; the wait for the disk follows outside. kAppended therefore
// means that the entry is in the file, even if the sync was reported as failed.
TSpoolAppend AppendToSpoolFile(TExclusiveLock& lock, const std::string& path, TSpoolEntry entry,
                               std::uint64_t limit) {
  DeferredReports reports;
  TSpoolAppend outcome = TSpoolAppend::kFailed;
  const bool main_spool = path == SpoolPath();
  DataFile file;  // open past the lock, for the sync
  {
    TExclusiveLockHolder held(lock);
    if (!held.Held()) return TSpoolAppend::kFailed;  // the lock has reported why
    DataFileFault owner_fault;
    if (const DataFileFault fault = OpenDataFile(path, O_APPEND, true, file, owner_fault)) {
      if (const auto said = NotKeptLines().Subject(Subject(path))) reports.Add(*said, fault);
    } else {
      if (owner_fault) reports.Add(Subject(path), owner_fault);
      // A damaged header is mended here, so that no hit waits on it; on a
      // descriptor of its own, as a write on an O_APPEND one lands at the end.
      int mend_error = 0;
      std::string mended;
      if (file.size != 0 && IdOfFile(file.fd.Get()).empty()) {
        DataFile whole;
        DataFileFault whole_owner;
        if (const DataFileFault whole_fault = OpenDataFile(path, 0, false, whole, whole_owner)) {
          reports.Add(Subject(path), whole_fault);
        } else {
          mended = MendHeader(whole.fd.Get(), file.size, path, mend_error);
        }
      }
      if (!mended.empty()) {
        if (mend_error == 0) reports.Add(Subject(path), mended);
        else reports.Add(Subject(path), mended, mend_error);
        struct stat info {};
        // Mending may have emptied the file. Its new size of 0 makes the code below write a header
        // again, and it is also the offset that `start` is built on.
        if (::fstat(file.fd.Get(), &info) == 0) file.size = info.st_size;
      }
      // A new spool starts with its header, in the same write as its first entry.
      std::string header;
      std::string id;
      if (file.size == 0) {
        header = MakeHeader(&id);
      } else {
        id = IdOfFile(file.fd.Get());
      }
      if (id.empty()) {
        reports.Add(Subject(path), "no spool header; hit not kept (tolvexapctl spool status)");
      } else {
        // Where the entry itself will begin: 64 in a new spool, behind the header written with it,
        // or the current size in an existing one.
        const auto start = static_cast<std::uint64_t>(file.size) + header.size();
        // The store ignores a call at or below the highest sequence applied for a producer.
        // Offsets grow with each append, say 64, then 200, so entries replayed in file order pass
        // once and a second replay is ignored. An entry that already has a producer keeps it, as
        // the store may have counted it under those ids.
        if (entry.producer.empty()) {
          entry.producer = id;
          entry.sequence = start;
        }
        // Encoded after the ids are settled, since they are part of the checksummed payload.
        const std::string bytes = EncodeSpoolEntry(entry);
        int error = 0;
        // The limit covers the whole file, header included, and an entry that ends exactly on it
        // still fits. A full spool is left unwritten. If the write is cut short, cutting back to
        // the old size takes a new header away with the entry.
        if (start + bytes.size() > limit) {
          outcome = TSpoolAppend::kFull;
        } else if (AppendWhole(file.fd.Get(), file.size, header, bytes, error)) {
          outcome = TSpoolAppend::kAppended;
          if (main_spool) SetSpoolBytes(Metrics(), start + bytes.size());
        } else {
          if (const auto said = NotKeptLines().Subject(Subject(path))) reports.Add(*said, "write failed", error);
        }
      }
    }
  }
  reports.Send();
  if (outcome == TSpoolAppend::kAppended && g_durable.load(std::memory_order_relaxed)) {
    // The sync is for all that appended meanwhile, so it waits outside the lock.
    int error = SyncAppended(file.fd.Get());
    if (error == 0 && file.created) error = SyncDirectoryOf(path);
    if (error != 0) ReportError(WithErrno(Subject(path) + ": an appended hit could not be synced to the disk", error));
  }
  return outcome;
}

bool DropReplayedSpool(TExclusiveLock& lock, const std::string& spool_id, std::uint64_t replayed_bytes,
                       const std::string& given_path) {
  // With the largest carry limit the answer cannot be kMore: whatever follows the replayed part is
  // copied in this one call.
  return FinishReplayedSpool(lock, given_path.empty() ? SpoolPath() : given_path, spool_id, replayed_bytes,
                             ~std::uint64_t{0}) == TSpoolFinish::kDone;
}

// Removes the first `replayed_bytes` of the spool. The lock is held over the whole copy, so no
// append falls between the last entry read and the rename; `carry_limit` bounds how much is copied
// meanwhile. On kFailed the new file is removed and the old spool stays under its name.
TSpoolFinish FinishReplayedSpool(TExclusiveLock& lock, const std::string& path, const std::string& spool_id,
                                 std::uint64_t replayed_bytes, std::uint64_t carry_limit, std::uint64_t* torn) {
  const bool main_spool = path == SpoolPath();
  const std::string fresh = path + ".new";
  DeferredReports reports;
  bool done = false;
  {
    TExclusiveLockHolder held(lock);
    if (!held.Held()) return TSpoolFinish::kFailed;
    DataFile file;
    DataFileFault owner_fault;
    if (const DataFileFault fault = OpenDataFile(path, 0, false, file, owner_fault)) {
      if (fault.error == ENOENT) return TSpoolFinish::kDone;
      reports.Add(Subject(path), fault);
    } else if (IdOfFile(file.fd.Get()) != spool_id || replayed_bytes < kHeaderSize) {
      // The cursor is left alone on this path too, as it may belong to the spool that is there
      // now.
      done = true;  // not the spool that was replayed: nothing of it to drop
    } else if (static_cast<std::uint64_t>(file.size) > replayed_bytes &&
               static_cast<std::uint64_t>(file.size) - replayed_bytes > carry_limit) {
      // Too much was appended since to copy under the lock. Nothing has been changed, and the
      // caller can replay further and ask again.
      return TSpoolFinish::kMore;
    } else {
      // What came after the replayed part, as a spool of its own: whole
      // entries only, with the ids they were spooled under, copied as a
      // stream.
      std::string id;
      // A new id is needed because offsets start again at 64: under the old one, entries appended
      // later would get sequences the store has already passed, and be ignored.
      std::string kept = MakeHeader(&id);
      TSpoolReader reader(file.fd.Get(), replayed_bytes);
      TSpoolEntry entry;
      UniqueFd out;
      std::uint64_t entries = 0;
      std::uint64_t written = 0;
      int error = 0;
      bool failed = false;
      // Creates the new file at the first flush, so nothing is made when no entry follows.
      // `written` is the size so far, to which a write cut short is taken back.
      const auto flush = [&] {
        if (failed || kept.empty()) return;
        if (!out) {
          ::unlink(fresh.c_str());
          DataFile made;
          DataFileFault made_owner;
          if (const DataFileFault made_fault = OpenDataFile(fresh, O_APPEND, true, made, made_owner)) {
            reports.Add(Subject(fresh), made_fault);
            failed = true;
            return;
          }
          out = std::move(made.fd);
        }
        if (!AppendWhole(out.Get(), static_cast<off_t>(written), kept, {}, error)) {
          reports.Add(Subject(fresh), "write failed", error);
          failed = true;
          return;
        }
        written += kept.size();
        kept.clear();
      };
      // Re-encoding each whole entry leaves damaged stretches behind; they are noted as problems
      // below. Flushing at 256 KiB keeps the memory small however long the remainder is.
      while (!failed && reader.Next(entry)) {
        ++entries;
        kept += EncodeSpoolEntry(entry);
        if (kept.size() >= kReadBlock) flush();
      }
      for (const TSpoolProblem& problem : reader.Problems()) {
        reports.Add(Subject(path), "after offset " + std::to_string(replayed_bytes) + ", " + problem.what);
      }
      if (torn != nullptr) *torn += reader.Torn();
      if (reader.Error() != 0) {
        reports.Add(Subject(path), "read failed", reader.Error());
      } else if (failed) {
      } else if (entries == 0) {
        // `kept` still holds the unused header, so the count of entries, not the buffer, tells
        // that nothing is left. A file already gone counts as removed.
        done = ::unlink(path.c_str()) == 0 || errno == ENOENT;
        if (done && main_spool) SetSpoolBytes(Metrics(), 0);
        if (!done) reports.Add(Subject(path), "cannot be removed", errno);
      } else {
        // Writes what is left under a block. The fsync comes before the rename, so that a crash
        // cannot leave the spool's name on a file whose contents had not reached the disk.
        flush();
        if (failed) {
        } else if (::fsync(out.Get()) != 0) {
          reports.Add(Subject(fresh), "cannot be synced", errno);
        } else if (::rename(fresh.c_str(), path.c_str()) != 0) {
          reports.Add(Subject(fresh), "cannot replace the spool", errno);
        } else {
          done = true;
          if (main_spool) SetSpoolBytes(Metrics(), written);
        }
      }
      if (!done && out) ::unlink(fresh.c_str());
      // The cursor names the old id and would be ignored for the new spool; it goes only once the
      // old spool has been replaced or removed.
      if (done) ::unlink(CursorPath(path).c_str());
    }
  }
  reports.Send();
  return done ? TSpoolFinish::kDone : TSpoolFinish::kFailed;
}

// Removes a spool unsent and tells what was lost. The statuses keep apart a lock not taken, no
// spool there, and a spool dropped; when opening or removing fails, the status stays as TSpoolDrop
// starts it.
TSpoolDrop DropSpool(TExclusiveLock& lock, const std::string& given_path) {
  const std::string path = given_path.empty() ? SpoolPath() : given_path;
  DeferredReports reports;
  TSpoolDrop drop;
  UniqueFd fd;
  std::uint64_t from = 0;
  {
    TExclusiveLockHolder held(lock);
    if (!held.Held()) {
      drop.status = TSpoolDrop::Status::kNoLock;
      return drop;
    }
    // Opened and removed under the lock: no hit appended meanwhile goes
    // uncounted. The open file is read once the lock is given back.
    fd.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) {
        drop.status = TSpoolDrop::Status::kNone;
        return drop;
      }
      reports.Add(Subject(path), "cannot be opened", errno);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      reports.Add(Subject(path), "cannot be removed", errno);
    } else {
      // Read before the cursor file is removed, so that entries already replayed are not counted
      // as dropped.
      from = CursorOf(fd.Get(), path);
      ::unlink(CursorPath(path).c_str());
      drop.status = TSpoolDrop::Status::kDropped;
    }
  }
  reports.Send();
  if (drop.status == TSpoolDrop::Status::kDropped) {
    // The name is gone, but the open descriptor keeps the contents readable, and hits appended
    // from now on go to a new file. A long spool can thus be counted without holding up the
    // appenders.
    struct stat info {};
    if (::fstat(fd.Get(), &info) == 0) drop.dropped.size = static_cast<std::uint64_t>(info.st_size);
    drop.dropped.exists = true;
    Summarize(fd.Get(), from, drop.dropped);
    CountSpoolDropped(Metrics(), drop.dropped.entries);
    if (path == SpoolPath()) SetSpoolBytes(Metrics(), 0);
  }
  return drop;
}

}  // namespace tolvexap
