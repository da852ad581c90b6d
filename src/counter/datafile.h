// Files of the data directory as the system writes them (the counter file,
// the logs): opened without following a symbolic link, never waiting on a
// FIFO or device, and used only when they are regular files of one name.
// Also the errors met under the lock, kept until it has been released.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "classlib/descriptor.h"

namespace tolvexap {

// Why a data file could not be had. `error` is the errno of the failing
// call, 0 where there is none.
struct DataFileFault {
  const char* what = nullptr;  // nullptr: no fault
  int error = 0;

  explicit operator bool() const { return what != nullptr; }
};

// An open data file and what it was when it was opened.
struct DataFile {
  UniqueFd fd;
  off_t size = 0;
  bool created = false;
};

inline constexpr const char* kCannotOpen = "cannot be opened or created";
inline constexpr const char* kSymbolicLink = "is a symbolic link; not followed";
inline constexpr const char* kNotRegular = "is not a regular file; not used";
inline constexpr const char* kHardLinked = "has more than one hard link; not used";
inline constexpr const char* kNotGivenToOwner = "was created but could not be given to the data directory's owner";

// Opens `path` for reading and writing with `extra_flags` (O_APPEND, say)
// added to O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC. When it is missing and
// `create` is set, it is made with mode 0600, exclusively, so that a file
// (or link) appearing meanwhile is opened (or refused) rather than written
// through. A process running as root gives a file it creates to the owner of
// the directory that holds it, before it returns it to anybody.
// On a fault, `file.fd` is closed. `owner_fault`, when set, is a fault that
// did not stop the file from being used (the hand-over to the owner).
DataFileFault OpenDataFile(const std::string& path, int extra_flags, bool create, DataFile& file,
                           DataFileFault& owner_fault);

// Gives the open file `fd`, named `path`, to the owner (user and group) of
// the directory that holds it. For a file a root process has just made,
// 0600, which nobody else can use until then.
DataFileFault GiveToDirectoryOwner(int fd, const std::string& path);

// Errors met while the lock is held, reported once it is released: a report
// can block (an error log on a pipe that nobody drains), and no lock holder
// may wait on that.
class DeferredReports {
 public:
  DeferredReports() = default;
  DeferredReports(const DeferredReports&) = delete;
  DeferredReports& operator=(const DeferredReports&) = delete;

  // "<subject>: <what>[: <errno text>]". Past the few kept, further lines are
  // only counted.
  void Add(std::string_view subject, std::string_view what, int error = 0);
  void Add(std::string_view subject, const DataFileFault& fault) { Add(subject, fault.what, fault.error); }

  // REQUIRES: the lock is not held by this thread.
  void Send();

  std::size_t Count() const { return kept_ + dropped_; }

 private:
  static constexpr std::size_t kKept = 4;
  std::array<std::string, kKept> lines_;
  std::size_t kept_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace tolvexap
