/*
 * Moves bytes through file descriptors until the request is met, the file ends or a call fails.
 * The public functions supply only the system call, as a lambda told how far the transfer has
 * come; ReadLoop, WriteLoop and BlockLoop hold the retry, progress and error rules. Results carry
 * errno as a value, so callers need not read it before another call overwrites it.
 */
#include "classlib/descriptor.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace tolvexap {
namespace {

// An error of 0 with done below size means the file ended early; bytes read before a failure still
// count in done.
template <class Read>
IoResult ReadLoop(std::size_t size, Read read) {
  IoResult result;
  while (result.done < size) {
    const ssize_t got = RetryingInterrupts([&] { return read(result.done); });
    if (got < 0) result.error = errno;
    if (got <= 0) break;
    result.done += static_cast<std::size_t>(got);
  }
  return result;
}

template <class Write>
IoResult WriteLoop(std::size_t size, Write write) {
  IoResult result;
  while (result.done < size) {
    const ssize_t put = RetryingInterrupts([&] { return write(result.done); });
    // Stopping at 0 as well as at -1 keeps a descriptor that accepts nothing from looping forever.
    if (put <= 0) {
      result.error = put < 0 ? errno : ENOSPC;
      result.took_none = put == 0;
      break;
    }
    result.done += static_cast<std::size_t>(put);
  }
  return result;
}

// A short read is passed on as it is, so only a read of 0 marks the end. The view points into
// block, which the next read overwrites: the callback must copy what it wants to keep. Its false
// also returns 0, like the end of the file.
template <class Read>
int BlockLoop(std::span<char> block, const BlockReader& each, Read read) {
  for (off_t at = 0;;) {
    const ssize_t got = RetryingInterrupts([&] { return read(at); });
    if (got < 0) return errno;
    if (got == 0) return 0;
    at += got;
    if (!each(std::string_view(block.data(), static_cast<std::size_t>(got)))) return 0;
  }
}

}  // namespace

int OpenRetrying(const char* path, int flags, mode_t mode) {
  return RetryingInterrupts([&] { return ::open(path, flags, mode); });
}

ReadableFile OpenForReading(const std::string& path, int extra_flags) {
  ReadableFile file;
  // The owner is still empty, so Reset closes nothing and errno is still open's when it is read
  // below.
  file.fd.Reset(OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags));
  if (!file.fd) {
    file.error = errno;
  } else if (::fstat(file.fd.Get(), &file.info) != 0) {
    file.error = errno;
  }
  return file;
}

IoResult ReadFully(int fd, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  return ReadLoop(size, [&](std::size_t done) { return ::read(fd, out + done, size - done); });
}

IoResult ReadFullyAt(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  return ReadLoop(size, [&](std::size_t done) {
    return ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
  });
}

IoResult WriteFully(int fd, const void* buffer, std::size_t size) {
  const auto* in = static_cast<const char*>(buffer);
  return WriteLoop(size, [&](std::size_t done) { return ::write(fd, in + done, size - done); });
}

IoResult WriteFullyAt(int fd, const void* buffer, std::size_t size, off_t offset) {
  const auto* in = static_cast<const char*>(buffer);
  return WriteLoop(size, [&](std::size_t done) {
    return ::pwrite(fd, in + done, size - done, offset + static_cast<off_t>(done));
  });
}

IoResult WriteFully(int fd, std::string_view first, std::string_view second) {
  return WriteLoop(first.size() + second.size(), [&](std::size_t done) {
    // What is still to go of each part.
    const std::size_t first_done = std::min(done, first.size());
    // With parts of 5 and 3 bytes and 6 done, first_done is 5 and second_done 1: the first entry
    // is empty and the second sends the last 2 bytes.
    const std::size_t second_done = done - first_done;
    iovec parts[2] = {
        {const_cast<char*>(first.data() + first_done), first.size() - first_done},
        {const_cast<char*>(second.data() + second_done), second.size() - second_done},
    };
    return ::writev(fd, parts, 2);
  });
}

int ReadEachBlock(int fd, std::span<char> block, const BlockReader& each) {
  // The offset is ignored because read advances the file position itself.
  return BlockLoop(block, each, [&](off_t) { return ::read(fd, block.data(), block.size()); });
}

int ReadEachBlockAt(int fd, off_t offset, std::span<char> block, const BlockReader& each) {
  return BlockLoop(block, each, [&](off_t at) { return ::pread(fd, block.data(), block.size(), offset + at); });
}

}  // namespace tolvexap
