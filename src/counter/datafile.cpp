#include "counter/datafile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <string>
#include <string_view>

#include "classlib/descriptor.h"
#include "classlib/hostlog.h"

namespace tolvexap {
namespace {

// Regular files ignore O_NONBLOCK; anything else must not make us wait
// before fstat can refuse it.
constexpr int kDataFileFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0600;
// A file that keeps appearing and vanishing between our two opens.
constexpr int kOpenRounds = 3;

// O_NOFOLLOW says ELOOP for a link; a loop further up the path says it too.
DataFileFault RefusalOfOpen(const std::string& path, int error) {
  if (error == ELOOP) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return {kSymbolicLink, 0};
  }
  if (error == EISDIR) return {kNotRegular, 0};
  return {kCannotOpen, error};
}

// Asks for neither time stamp: a stat that reads them makes the next write
// stamp the inode finely and log it (multigrain time stamps), which cost
// each counter update some 2 us more here.
int TypeAndSize(int fd, mode_t& type, off_t& size, std::uint64_t& links) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_NLINK, &info) == 0) {
    type = info.stx_mode & S_IFMT;
    size = static_cast<off_t>(info.stx_size);
    links = info.stx_nlink;
    return 0;
  }
  if (errno != ENOSYS) return errno;
  struct stat old {};
  if (::fstat(fd, &old) != 0) return errno;
  type = old.st_mode & S_IFMT;
  size = old.st_size;
  links = old.st_nlink;
  return 0;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

DataFileFault GiveToDirectoryOwner(int fd, const std::string& path) {
  struct stat directory {};
  if (::stat(DirectoryOf(path).c_str(), &directory) != 0) return {kNotGivenToOwner, errno};
  if (::fchown(fd, directory.st_uid, directory.st_gid) != 0) return {kNotGivenToOwner, errno};
  return {};
}

DataFileFault OpenDataFile(const std::string& path, int extra_flags, bool create, DataFile& file,
                           DataFileFault& owner_fault) {
  file.fd.Reset();
  file.created = false;
  owner_fault = {};
  const int flags = kDataFileFlags | extra_flags;
  for (int round = 0; round < kOpenRounds && !file.fd; ++round) {
    file.fd.Reset(OpenRetrying(path.c_str(), flags));
    if (file.fd) break;
    const int error = errno;
    if (error != ENOENT || !create) return RefusalOfOpen(path, error);
    file.fd.Reset(OpenRetrying(path.c_str(), flags | O_CREAT | O_EXCL, kNewFileMode));
    if (file.fd) {
      file.created = true;
    } else if (errno != EEXIST) {
      return RefusalOfOpen(path, errno);
    }
    // EEXIST: somebody made it meanwhile; open what is there now.
  }
  if (!file.fd) return {kCannotOpen, EEXIST};

  mode_t type = 0;
  std::uint64_t links = 0;
  if (const int error = TypeAndSize(file.fd.Get(), type, file.size, links); error != 0) {
    file.fd.Reset();
    return {kCannotOpen, error};
  }
  if (!S_ISREG(type)) {
    file.fd.Reset();
    return {kNotRegular, 0};
  }
  // Another name of another file (a password file, say), linked in by
  // whoever may write the directory: writing here would write there, with
  // a root tool's rights.
  if (links > 1) {
    file.fd.Reset();
    return {kHardLinked, 0};
  }
  if (file.created && ::geteuid() == 0) owner_fault = GiveToDirectoryOwner(file.fd.Get(), path);
  return {};
}

void DeferredReports::Add(std::string_view subject, std::string_view what, int error) {
  if (kept_ == kKept) {
    ++dropped_;
    return;
  }
  std::string& line = lines_[kept_++];
  line.assign(subject);
  line += ": ";
  line += what;
  if (error != 0) {
    line += ": ";
    line += ErrnoText(error);
  }
}

void DeferredReports::Send() {
  for (std::size_t i = 0; i < kept_; ++i) ReportError(lines_[i]);
  if (dropped_ > 0) ReportError("and " + std::to_string(dropped_) + " more errors of the same file work");
  kept_ = 0;
  dropped_ = 0;
}

}  // namespace tolvexap
