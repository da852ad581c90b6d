#include "classlib/streams.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "classlib/descriptor.h"
#include "classlib/exceptions.h"
#include "classlib/hostlog.h"

namespace tolvexap {
namespace {

int WhenceOf(TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      return SEEK_SET;
    case TSeekOrigin::soCurrent:
      return SEEK_CUR;
    case TSeekOrigin::soEnd:
      return SEEK_END;
  }
  return SEEK_SET;
}

// open(2) flags for a class-library mode. The share bits (0x10..0x40) have
// no meaning here and are ignored.
int OpenFlagsOf(std::uint16_t mode) {
  if (mode == fmCreate) return O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  switch (mode & 0x3) {
    case fmOpenWrite:
      return O_WRONLY | O_CLOEXEC;
    case fmOpenReadWrite:
      return O_RDWR | O_CLOEXEC;
    default:
      return O_RDONLY | O_CLOEXEC;
  }
}

}  // namespace

std::int64_t TStream::Size() {
  const std::int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

// --- TMemoryStream ---

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  if (count <= 0 || position_ >= data_.size()) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(count), data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return static_cast<std::int64_t>(n);
}

// Writes at the position, growing the memory as needed; a gap left by a
// seek past the end reads as zeros.
std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const std::size_t n = static_cast<std::size_t>(count);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // An encoder writes many small pieces: the first growth makes room for a
  // whole small image at once.
  if (data_.capacity() == 0) data_.reserve(std::max(n, kFirstCapacity));
  if (position_ == data_.size()) {
    data_.insert(data_.end(), bytes, bytes + n);  // appending: no zero fill first
  } else {
    if (data_.size() < position_ + n) data_.resize(position_ + n);
    std::memcpy(data_.data() + position_, bytes, n);
  }
  position_ += n;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = static_cast<std::int64_t>(position_);
  if (origin == TSeekOrigin::soEnd) base = static_cast<std::int64_t>(data_.size());
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) return -1;
  position_ = static_cast<std::size_t>(base + offset);
  return base + offset;
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

// --- TFileStream ---

// O_NONBLOCK: a FIFO or device in the file's place must not stall the open;
// regular files, the only kind kept, ignore it.
TFileStream::TFileStream(const std::string& file_name, std::uint16_t mode) : file_name_(file_name) {
  fd_.Reset(OpenRetrying(file_name.c_str(), OpenFlagsOf(mode) | O_NONBLOCK, 0600));
  if (!fd_) {
    const int error = errno;
    throw EFOpenError("Cannot open file \"" + file_name + "\". " + ErrnoText(error));
  }
  struct stat info {};
  const int error = ::fstat(fd_.Get(), &info) != 0 ? errno : 0;
  if (error != 0 || !S_ISREG(info.st_mode)) {
    fd_.Reset();
    throw EFOpenError("Cannot open file \"" + file_name + "\". " + (error != 0 ? ErrnoText(error) : "Not a regular file"));
  }
}

TFileStream::~TFileStream() = default;

// Reads until count bytes or the end of the file.
std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  return static_cast<std::int64_t>(ReadFully(fd_.Get(), buffer, static_cast<std::size_t>(count)).done);
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  return static_cast<std::int64_t>(WriteFully(fd_.Get(), buffer, static_cast<std::size_t>(count)).done);
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  const off_t position = ::lseek(fd_.Get(), static_cast<off_t>(offset), WhenceOf(origin));
  return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

}  // namespace tolvexap
