// Faults around the data files for the unit tests: something that is not a
// regular file in a data file's place, an error log on a pipe that nobody
// drains, a child seen stuck writing to it, and a private small file system
// that fills up.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>

namespace tolvexap::testing {

// A pipe whose buffer is full: a write to it waits until somebody reads,
// and nobody does.
class FullPipe {
 public:
  FullPipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    ::fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(ends_[1], block.data(), block.size()) > 0) {
    }
    // Then byte by byte: a short line must not fit either.
    while (::write(ends_[1], "x", 1) > 0) {
    }
    ::fcntl(ends_[1], F_SETFL, 0);
  }
  ~FullPipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  int WriteEnd() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

// Waits (bounded) until the system call file of /proc (a process's or a
// thread's "syscall") begins with `call`, a system call's number and its
// first arguments.
inline bool InSystemCall(const std::string& syscall_file, const std::string& call,
                         std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(syscall_file);
    std::string line;
    std::getline(in, line);
    if (line.rfind(call, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits (bounded) until process `pid` sits in write(2) on standard error.
inline bool StuckWritingStandardError(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  return InSystemCall("/proc/" + std::to_string(pid) + "/syscall", std::to_string(SYS_write) + " 0x2 ", wait);
}

// In a forked child only: a tmpfs of `size` (e.g. "16k") over `at`, in a
// mount namespace of the child's own, so nothing reaches the machine. The
// reason when it cannot be had (not root, no namespaces).
inline std::string MountSmallFileSystem(const std::filesystem::path& at, const char* size) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  const std::string options = std::string("size=") + size + ",mode=0700";
  if (::mount("tolvexap-small", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("mount -t tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// Fills the file system holding `file` until a write fails, the last page too.
inline void FillFileSystem(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'F');
  while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
  }
  while (::write(fd, "F", 1) == 1) {
  }
  ::close(fd);
}

// What may stand in a data file's place instead of a regular file of its
// own, and the words its refusal is reported with. A link points at
// "other" (a file of the directory) or at "missing" (nothing); a hard link
// is another name of "other".
struct NotARegularFile {
  const char* name;
  const char* link_to;  // nullptr: a FIFO or a directory, as fifo says
  bool fifo;
  const char* report;
  bool hard = false;  // link_to is a hard link, not a symbolic one
};
inline constexpr NotARegularFile kNotRegularFiles[] = {
    {"link to another file", "other", false, "is a symbolic link"},
    {"link to nowhere", "missing", false, "is a symbolic link"},
    {"FIFO", nullptr, true, "is not a regular file"},
    {"directory", nullptr, false, "is not a regular file"},
    {"hard link to another file", "other", false, "has more than one hard link", true},
};

// Puts c at path (which must not exist); false when that fails.
inline bool PlaceNotARegularFile(const NotARegularFile& c, const std::string& path) {
  if (c.hard) {
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    return ::link((directory + c.link_to).c_str(), path.c_str()) == 0;
  }
  if (c.link_to != nullptr) return ::symlink(c.link_to, path.c_str()) == 0;
  if (c.fifo) return ::mkfifo(path.c_str(), 0600) == 0;
  return ::mkdir(path.c_str(), 0700) == 0;
}

}  // namespace tolvexap::testing
