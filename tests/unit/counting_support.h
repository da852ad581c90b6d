// Helpers for the lock, counter-file and access-log tests: forked child
// processes with a two-way signal, memory shared with them, a lock name of
// their own, and a capture of the error log.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "support/tempdir.h"

namespace tolvexap::testing {

// A lock name for one test: a file in the data directory, which goes with
// the test's directory. Never used twice by one process (a process keeps its
// mappings, so a test run again with --gtest_repeat would still use the old
// file).
class TestLockName {
 public:
  explicit TestLockName(const char* tag) : name_(UniqueLockName(tag) + "." + std::to_string(Sequence()++)) {}
  TestLockName(const TestLockName&) = delete;
  TestLockName& operator=(const TestLockName&) = delete;

  const char* c_str() const { return name_.c_str(); }

 private:
  static int& Sequence() {
    static int sequence = 0;
    return sequence;
  }

  std::string name_;
};

// The lines reported to the error log while it lives.
class ErrorCapture : public TReportCapture {
 public:
  std::vector<std::string> Taken() const { return Lines(); }
  // How many reported lines contain `part`.
  std::size_t Count(std::string_view part) const {
    std::size_t count = 0;
    for (const std::string& line : Taken()) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
  }
};

// One byte through a pipe, waited for at most `timeout_ms`.
inline bool SendByte(int fd) {
  const char byte = 1;
  return ::write(fd, &byte, 1) == 1;
}
inline bool ReceiveByte(int fd, int timeout_ms) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) != 1) return false;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1;
}

// The child's side of the signal pair.
class ChildChannel {
 public:
  ChildChannel(int to_parent, int from_parent) : to_parent_(to_parent), from_parent_(from_parent) {}
  bool TellParent() const { return SendByte(to_parent_); }
  bool WaitForParent(int timeout_ms = 30000) const { return ReceiveByte(from_parent_, timeout_ms); }

 private:
  int to_parent_;
  int from_parent_;
};

// A forked child running `body(channel)`; its result is the exit code (an
// escaping exception gives 99). The child never returns into the test. The
// owner reaps it, killing it first if it is still running.
class ForkedChild {
 public:
  template <class Body>
  explicit ForkedChild(Body body) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0) throw std::runtime_error("pipe failed");
    if (::pipe(down) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      int code = 99;
      try {
        code = body(ChildChannel(up[1], down[0]));
      } catch (...) {
      }
      ::_exit(code);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
    if (pid_ < 0) {
      CloseEnds();
      throw std::runtime_error("fork failed");
    }
  }
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseEnds();
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t Pid() const { return pid_; }
  bool WaitForChild(int timeout_ms = 30000) const { return ReceiveByte(from_child_, timeout_ms); }
  bool TellChild() const { return SendByte(to_child_); }

  // The exit code, or 128 + the signal that ended it.
  int Wait() {
    if (!reaped_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
  }
  // Waits until the child has stopped itself (SIGSTOP).
  bool WaitUntilStopped() {
    int status = 0;
    return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }

 private:
  void CloseEnds() {
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
    from_child_ = to_child_ = -1;
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// A T in memory shared with forked children (anonymous, MAP_SHARED).
template <class T>
class SharedMemory {
 public:
  SharedMemory() {
    memory_ = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    value_ = new (memory_) T();
  }
  ~SharedMemory() {
    value_->~T();
    ::munmap(memory_, sizeof(T));
  }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  void* memory_ = nullptr;
  T* value_ = nullptr;
};

// Starts `count` children at once: each runs `body(index)` after every child
// is ready, so their first steps race. Returns the exit codes.
template <class Body>
std::vector<int> RunChildrenAtOnce(int count, Body body) {
  std::vector<std::unique_ptr<ForkedChild>> children;
  for (int i = 0; i < count; ++i) {
    children.push_back(std::make_unique<ForkedChild>([&body, i](const ChildChannel& channel) {
      if (!channel.TellParent() || !channel.WaitForParent()) return 98;
      return body(i);
    }));
  }
  for (auto& child : children) child->WaitForChild();
  for (auto& child : children) child->TellChild();
  std::vector<int> codes;
  for (auto& child : children) codes.push_back(child->Wait());
  return codes;
}

}  // namespace tolvexap::testing
