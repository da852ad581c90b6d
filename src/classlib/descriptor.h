// A descriptor owner and the read and write loops every file user needs:
// each retries a call an interrupt cut off and carries on after a short
// transfer, so no caller writes that loop again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tolvexap {

// Owns one file descriptor; closes it on every path. The result of close is
// not examined: nothing useful can be done about it here.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }

  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  explicit operator bool() const { return fd_ >= 0; }
  int Get() const { return fd_; }

  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Calls `call` (a system call returning -1 with errno on failure) again
// while an interrupt cuts it off; its last result.
template <class Call>
auto RetryingInterrupts(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

// open(2), retried while interrupted: the descriptor, or -1 with errno.
int OpenRetrying(const char* path, int flags, mode_t mode = 0);

// A file opened for reading without blocking on a FIFO or a device in its
// place (regular files ignore O_NONBLOCK), with what fstat says of it.
struct ReadableFile {
  UniqueFd fd;          // closed when the open failed
  struct stat info {};  // filled when error is 0
  int error = 0;        // the errno of the open, or of fstat once open
  bool Regular() const { return error == 0 && S_ISREG(info.st_mode); }
};
// O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, and `extra_flags`
// (O_NOFOLLOW, say).
ReadableFile OpenForReading(const std::string& path, int extra_flags = 0);

// What a loop moved, and the errno of the call that stopped it short (0 when
// it moved all, or reading met the end).
struct IoResult {
  std::size_t done = 0;
  int error = 0;
  bool took_none = false;  // a write returned 0: the error is ENOSPC by convention
};

// Reads until `size` bytes or the end of the file: from the file's position,
// or with pread at `offset` (the position left alone).
IoResult ReadFully(int fd, void* buffer, std::size_t size);
IoResult ReadFullyAt(int fd, void* buffer, std::size_t size, off_t offset);

// Writes all `size` bytes unless a write fails; one that takes none counts
// as ENOSPC.
IoResult WriteFully(int fd, const void* buffer, std::size_t size);
IoResult WriteFullyAt(int fd, const void* buffer, std::size_t size, off_t offset);

// `first` then `second` with writev: to an O_APPEND file, one append. A
// write cut short is carried on, which is whole only while the caller keeps
// every other writer out.
IoResult WriteFully(int fd, std::string_view first, std::string_view second);

// Reads to the end of the file in blocks of at most `block.size()` bytes,
// handing each to `each`, which returns false to stop. From the position,
// or with pread from `offset`. The errno of a failed read, else 0.
using BlockReader = std::function<bool(std::string_view)>;
int ReadEachBlock(int fd, std::span<char> block, const BlockReader& each);
int ReadEachBlockAt(int fd, off_t offset, std::span<char> block, const BlockReader& each);

}  // namespace tolvexap
