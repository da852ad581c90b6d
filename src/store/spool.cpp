#include "store/spool.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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
constexpr std::size_t kHeaderSize = kHeaderMagic.size() + kIdDigits + 1 + 20 + 1;
static_assert(kHeaderSize == 64);
constexpr std::string_view kEntryMagic = "TVXE";
constexpr std::size_t kEntryFrame = 4 + 4 + 4;
// Far above any real entry (a few KiB of request fields): a length past it
// is damage, not an entry.
constexpr std::uint32_t kLargestPayload = 1u << 24;
constexpr std::string_view kProducerPrefix = "spool-";

enum Flags : std::uint8_t { kIncrement = 1 };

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
  bool Bytes(std::string& v) {
    std::uint32_t length = 0;
    if (!U32(length) || bytes_.size() - at_ < length) return false;
    v.assign(bytes_.substr(at_, length));
    at_ += length;
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  bool Little(std::size_t n, std::uint64_t& v) {
    if (bytes_.size() - at_ < n) return false;
    v = 0;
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

std::uint32_t ReadU32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return v;
}

std::string MakeHeader(std::string* id_out) {
  std::array<unsigned char, kIdDigits / 2> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string id;
  for (const unsigned char byte : random) AppendHexByte(id, byte);
  char created[24];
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
  if (created != nullptr) {
    *created = std::strtoll(std::string(header.substr(kHeaderMagic.size() + kIdDigits + 1, 20)).c_str(), nullptr, 10);
  }
  return std::string(kProducerPrefix) + std::string(id);
}

// The id in the header of the open spool `fd`; empty when it has none.
std::string IdOfFile(int fd) {
  char header[kHeaderSize];
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  return n == static_cast<ssize_t>(kHeaderSize) ? IdOfHeader(std::string_view(header, kHeaderSize), nullptr) : "";
}

std::string Subject() { return "spool " + SpoolPath(); }

// Appends in one write; a write cut short is taken back, so no part of an
// entry is left for the next one to follow.
bool AppendWhole(int fd, off_t start, std::string_view first, std::string_view second, int& error) {
  const IoResult appended = WriteFully(fd, first, second);
  if (appended.done == first.size() + second.size()) return true;
  error = appended.error;
  if (appended.done > 0 && ::ftruncate(fd, start) != 0) error = errno;
  return false;
}

bool ReadAll(int fd, off_t from, std::string& out, int& error) {
  char buffer[65536];
  error = ReadEachBlockAt(fd, from, buffer, [&out](std::string_view block) {
    out.append(block);
    return true;
  });
  return error == 0;
}

}  // namespace

std::string SpoolPath() { return DataDirectory() + "/" + kSpoolFileName; }

std::string EncodeSpoolEntry(const TSpoolEntry& entry) {
  std::string payload;
  payload += static_cast<char>(entry.increment ? kIncrement : 0);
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

TSpoolContents ParseSpool(std::string_view bytes) {
  TSpoolContents contents;
  contents.size = bytes.size();
  if (bytes.empty()) return contents;
  contents.spool_id = IdOfHeader(bytes, &contents.created);
  if (contents.spool_id.empty()) {
    contents.torn = 1;
    contents.problems.push_back({0, "no spool header; " + std::to_string(bytes.size()) + " bytes not read"});
    return contents;
  }
  std::size_t at = kHeaderSize;
  contents.whole_end = at;
  std::size_t skipped_from = std::string_view::npos;
  const auto end_skip = [&](std::size_t to) {
    if (skipped_from == std::string_view::npos) return;
    ++contents.torn;
    contents.problems.push_back({skipped_from, "an entry cut short or damaged at offset " +
                                                   std::to_string(skipped_from) + " (" +
                                                   std::to_string(to - skipped_from) + " bytes) skipped"});
    skipped_from = std::string_view::npos;
  };
  while (at < bytes.size()) {
    bool whole = false;
    std::size_t length = 0;
    if (bytes.size() - at >= kEntryFrame && bytes.substr(at, 4) == kEntryMagic) {
      length = ReadU32(bytes, at + 4);
      if (length <= kLargestPayload && bytes.size() - at - kEntryFrame >= length) {
        const std::string_view payload = bytes.substr(at + kEntryFrame, length);
        if (Crc(payload) == ReadU32(bytes, at + 8)) {
          TSpoolEntry entry;
          Reader reader(payload);
          std::uint8_t flags = 0;
          std::uint32_t number = 0;
          std::uint64_t when = 0;
          whole = reader.U8(flags) && reader.U32(number) && reader.U64(entry.sequence) && reader.U64(when) &&
                  reader.Bytes(entry.producer) && reader.Bytes(entry.month) && reader.Bytes(entry.head) &&
                  reader.Bytes(entry.tail) && reader.AtEnd() &&
                  (flags & ~std::uint8_t{kIncrement}) == 0;  // a flag no writer sets is damage
          if (whole) {
            entry.increment = (flags & kIncrement) != 0;
            entry.number = static_cast<std::int32_t>(number);
            entry.when = static_cast<std::int64_t>(when);
            end_skip(at);
            contents.entries.push_back(std::move(entry));
            contents.offsets.push_back(at);
          }
        }
      }
    }
    if (whole) {
      at += kEntryFrame + length;
      contents.whole_end = at;
      continue;
    }
    // Not an entry here: look for the next one.
    if (skipped_from == std::string_view::npos) skipped_from = at;
    const std::size_t next = bytes.find(kEntryMagic, at + 1);
    at = next == std::string_view::npos ? bytes.size() : next;
  }
  end_skip(bytes.size());
  return contents;
}

std::optional<TSpoolContents> ReadSpool(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TSpoolContents{};
    ReportError(WithErrno("spool " + path + ": cannot be opened", errno));
    return std::nullopt;
  }
  UniqueFd owned(fd);
  std::string bytes;
  int error = 0;
  if (!ReadAll(fd, 0, bytes, error)) {
    ReportError(WithErrno("spool " + path + ": read failed", error));
    return std::nullopt;
  }
  return ParseSpool(bytes);
}

TSpoolAppend AppendToSpool(TExclusiveLock& lock, TSpoolEntry entry, std::uint64_t limit) {
  const std::string path = SpoolPath();
  DeferredReports reports;
  TSpoolAppend outcome = TSpoolAppend::kFailed;
  {
    TExclusiveLockHolder held(lock);
    if (!held.Held()) return TSpoolAppend::kFailed;  // the lock has reported why
    DataFile file;
    DataFileFault owner_fault;
    if (const DataFileFault fault = OpenDataFile(path, O_APPEND, true, file, owner_fault)) {
      reports.Add(Subject() + ", hit not kept", fault);
    } else {
      if (owner_fault) reports.Add(Subject(), owner_fault);
      // A new spool starts with its header, in the same write as its first entry.
      std::string header;
      std::string id;
      if (file.size == 0) {
        header = MakeHeader(&id);
      } else {
        id = IdOfFile(file.fd.Get());
      }
      if (id.empty()) {
        reports.Add(Subject(), "no spool header; hit not kept (tolvexapctl spool status)");
      } else {
        const auto start = static_cast<std::uint64_t>(file.size) + header.size();
        if (entry.producer.empty()) {
          entry.producer = id;
          entry.sequence = start;
        }
        const std::string bytes = EncodeSpoolEntry(entry);
        int error = 0;
        if (start + bytes.size() > limit) {
          outcome = TSpoolAppend::kFull;
        } else if (AppendWhole(file.fd.Get(), file.size, header, bytes, error)) {
          outcome = TSpoolAppend::kAppended;
          SetSpoolBytes(Metrics(), start + bytes.size());
        } else {
          reports.Add(Subject() + ", hit not kept", "write failed", error);
        }
      }
    }
  }
  reports.Send();
  return outcome;
}

bool DropReplayedSpool(TExclusiveLock& lock, const std::string& spool_id, std::uint64_t replayed_bytes) {
  const std::string path = SpoolPath();
  const std::string fresh = DataDirectory() + "/" + kSpoolRewriteFileName;
  DeferredReports reports;
  bool done = false;
  {
    TExclusiveLockHolder held(lock);
    if (!held.Held()) return false;
    DataFile file;
    DataFileFault owner_fault;
    if (const DataFileFault fault = OpenDataFile(path, 0, false, file, owner_fault)) {
      if (fault.error == ENOENT) return true;
      reports.Add(Subject(), fault);
    } else {
      std::string rest;
      int error = 0;
      const std::string id_now = IdOfFile(file.fd.Get());
      if (id_now != spool_id || replayed_bytes < kHeaderSize) {
        done = true;  // not the spool that was replayed: nothing of it to drop
      } else if (!ReadAll(file.fd.Get(), static_cast<off_t>(replayed_bytes), rest, error)) {
        reports.Add(Subject(), "read failed", error);
      } else {
        // What came after the replayed part, as a spool of its own: whole
        // entries only, with the ids they were spooled under.
        std::string id;
        const std::string header = MakeHeader(&id);
        TSpoolContents left = ParseSpool(header + rest);
        for (const TSpoolContents::Problem& problem : left.problems) {
          reports.Add(Subject(), "after offset " + std::to_string(replayed_bytes) + ", " + problem.what);
        }
        if (left.entries.empty()) {
          done = ::unlink(path.c_str()) == 0 || errno == ENOENT;
          if (done) SetSpoolBytes(Metrics(), 0);
          if (!done) reports.Add(Subject(), "cannot be removed", errno);
        } else {
          std::string kept = header;
          for (const TSpoolEntry& entry : left.entries) kept += EncodeSpoolEntry(entry);
          ::unlink(fresh.c_str());
          DataFile out;
          DataFileFault out_owner;
          if (const DataFileFault out_fault = OpenDataFile(fresh, O_APPEND, true, out, out_owner)) {
            reports.Add("spool " + fresh, out_fault);
          } else if (!AppendWhole(out.fd.Get(), 0, kept, {}, error) || ::fsync(out.fd.Get()) != 0) {
            reports.Add("spool " + fresh, "write failed", error != 0 ? error : errno);
            ::unlink(fresh.c_str());
          } else if (::rename(fresh.c_str(), path.c_str()) != 0) {
            reports.Add("spool " + fresh, "cannot replace the spool", errno);
            ::unlink(fresh.c_str());
          } else {
            done = true;
            SetSpoolBytes(Metrics(), kept.size());
          }
        }
      }
    }
  }
  reports.Send();
  return done;
}

TSpoolDrop DropSpool(TExclusiveLock& lock) {
  const std::string path = SpoolPath();
  DeferredReports reports;
  TSpoolDrop drop;
  std::string bytes;
  {
    TExclusiveLockHolder held(lock);
    if (!held.Held()) {
      drop.status = TSpoolDrop::Status::kNoLock;
      return drop;
    }
    // Read and removed under the lock: no hit appended meanwhile goes uncounted.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int error = 0;
    if (!fd) {
      if (errno == ENOENT) {
        drop.status = TSpoolDrop::Status::kNone;
        return drop;
      }
      reports.Add(Subject(), "cannot be opened", errno);
    } else if (!ReadAll(fd.Get(), 0, bytes, error)) {
      reports.Add(Subject(), "read failed", error);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      reports.Add(Subject(), "cannot be removed", errno);
    } else {
      drop.status = TSpoolDrop::Status::kDropped;
    }
  }
  reports.Send();
  if (drop.status == TSpoolDrop::Status::kDropped) {
    // Gone from the directory: what it held is told outside the lock.
    drop.dropped = ParseSpool(bytes);
    CountSpoolDropped(Metrics(), drop.dropped.entries.size());
    SetSpoolBytes(Metrics(), 0);
  }
  return drop;
}

}  // namespace tolvexap
