// Child processes for tests, always killed and reaped by their owner on every
// path: a program run with its arguments and environment (ChildProcess,
// RunToExit), on a pseudo-terminal if need be, and a fork that runs test code
// (ForkedChild), with a two-way signal and memory shared with it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

extern char** environ;

namespace tolvexap::testing {

// "exit status 1", "signal 9".
inline std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// An unprivileged user to run a program as (from a root test process).
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// What of the child is on a pseudo-terminal the parent holds the other side
// of: nothing; its standard error; or stdin, stdout and stderr, in a session
// of its own with the terminal as its controlling one (as a login has).
enum class Terminal { kNone, kStandardError, kControlling };

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> set_env;  // added or replaced
  std::vector<std::string> unset_env;
  std::optional<RunAs> run_as;  // none: as this process's user
  // Standard output and error: captured (readable any time) or dropped.
  bool capture_output = true;
  // Standard input: these bytes; none, /dev/null.
  std::optional<std::string> input;
  // What the terminal replaces is neither captured nor given input.
  Terminal terminal = Terminal::kNone;
};

// A program run with argv (argv[0] a path, or a name looked up in PATH).
// Standard input is /dev/null or the bytes given; standard output and error
// go to unlinked temporary files, so a full pipe never blocks it. It is SIGKILLed if the
// thread that started it ends first, so start it on the test's own thread.
// On a terminal, the parent reads it while waiting: a full terminal blocks
// the writer.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {})
      : argv_(std::move(argv)), options_(std::move(options)) {
    if (argv_.empty()) throw std::invalid_argument("no program to run");
    program_ = Resolve(argv_[0]);
    const bool controlling = options_.terminal == Terminal::kControlling;
    if (controlling && options_.input) throw std::invalid_argument("input goes through the terminal");
    try {
      if (options_.terminal != Terminal::kNone) terminal_fd_ = OpenTerminal(terminal_path_);
      if (options_.capture_output && !controlling) {
        stdout_fd_ = MakeCaptureFile();
        if (options_.terminal == Terminal::kNone) stderr_fd_ = MakeCaptureFile();
      }
      if (options_.input) {
        stdin_fd_ = MakeCaptureFile();
        const std::string& bytes = *options_.input;
        if (::pwrite(stdin_fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
          throw std::runtime_error("cannot write standard input");
        }
      }
      Start();
    } catch (...) {
      CloseCaptures();
      throw;
    }
  }
  ~ChildProcess() {
    Kill();
    CloseCaptures();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  // The wait status of the last run once it is reaped, a kill included;
  // nullopt while it runs.
  std::optional<int> Ended() const { return ended_; }

  // Everything written since the first start, restarts included.
  std::string Stdout() const { return ReadCapture(stdout_fd_); }
  std::string Stderr() const { return ReadCapture(stderr_fd_); }

  // What has been read from the terminal since the first start, as the
  // terminal gave it (a line ends "\r\n", what is typed is echoed).
  const std::string& TerminalOutput() const { return terminal_text_; }
  // Reads the terminal for at most `wait` until `text` is in what has been
  // read; true once it is.
  bool ReadTerminalUntil(std::string_view text, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (terminal_text_.find(text) == std::string::npos && ReadTerminalOnce(deadline)) {
    }
    return terminal_text_.find(text) != std::string::npos;
  }
  // Reads the terminal for at most `wait` until the child side is closed
  // everywhere (as when it has ended); true once it is.
  bool ReadTerminalToEnd(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (ReadTerminalOnce(deadline)) {
    }
    return terminal_fd_ >= 0 && !terminal_open_;
  }
  // Types text on the terminal, as on its keyboard.
  bool WriteTerminal(std::string_view text) {
    while (!text.empty()) {
      const ssize_t put = terminal_fd_ >= 0 ? ::write(terminal_fd_, text.data(), text.size()) : -1;
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

  // Starts the program again once the last run has ended; throws when it
  // cannot be run at all (the reason from exec in the message).
  void Start() {
    if (pid_ > 0) return;
    ended_.reset();
    Spawn();
  }

  void Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // The wait status once it has exited within the wait, else nullopt.
  std::optional<int> WaitExit(std::chrono::milliseconds wait) {
    if (pid_ <= 0) return ended_;
    const auto deadline = Clock::now() + wait;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        pid_ = -1;
        ended_ = status;
        return status;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Sends signal and waits for the exit, SIGKILLing it after the wait.
  // Returns the wait status, or nullopt when it had to be killed or was not
  // running.
  std::optional<int> Stop(int signal, std::chrono::milliseconds wait) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, signal);
    if (std::optional<int> status = WaitExit(wait)) return status;
    Kill();
    return std::nullopt;
  }

  // SIGKILL and reap: the crash.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ended_ = status;
  }

  // SIGSTOP / SIGCONT, returning once the child has stopped or continued.
  bool Pause() {
    int status = 0;
    return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_;
  }
  bool Resume() {
    int status = 0;
    return pid_ > 0 && ::kill(pid_, SIGCONT) == 0 && ::waitpid(pid_, &status, WCONTINUED) == pid_;
  }

 private:
  static std::string Resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    return name;  // exec reports it
  }

  static int MakeCaptureFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvexap-output-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp failed");
    ::unlink(pattern.c_str());
    return fd;
  }

  // The parent's side of a new pseudo-terminal, and the path of the child's.
  static int OpenTerminal(std::string& child_side) {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("posix_openpt failed");
    char name[128];
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot set up a pseudo-terminal");
    }
    child_side = name;
    return fd;
  }

  // One read within the deadline: false once it has passed or the child
  // side is closed (EIO).
  bool ReadTerminalOnce(Clock::time_point deadline) {
    if (terminal_fd_ < 0 || !terminal_open_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{terminal_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (polled == 0) return Clock::now() < deadline;
    if (polled > 0) {
      char buffer[4096];
      const ssize_t got = ::read(terminal_fd_, buffer, sizeof buffer);
      if (got > 0) {
        terminal_text_.append(buffer, static_cast<std::size_t>(got));
        return true;
      }
      if (got < 0 && errno == EINTR) return true;
    } else if (errno == EINTR) {
      return true;
    }
    terminal_open_ = false;
    return false;
  }

  static std::string ReadCapture(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
    return text;
  }

  void CloseCaptures() {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (terminal_fd_ >= 0) ::close(terminal_fd_);
    stdout_fd_ = stderr_fd_ = stdin_fd_ = terminal_fd_ = -1;
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      bool dropped = false;
      for (const auto& set : options_.set_env) dropped = dropped || name == set.first;
      for (const auto& unset : options_.unset_env) dropped = dropped || name == unset;
      if (!dropped) entries.emplace_back(text);
    }
    for (const auto& [name, value] : options_.set_env) entries.push_back(name + "=" + value);
    return entries;
  }

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls. A close-on-exec pipe carries exec's errno back,
  // so a program that cannot run is an exception, not an exit status.
  void Spawn() {
    std::vector<std::string> argv_text = argv_;
    std::vector<std::string> env_text = Environment();
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    // The child side is opened for each run, and closed here once the child
    // has it, so that reading sees the end once the child's copies are gone.
    int terminal = -1;
    if (terminal_fd_ >= 0) {
      terminal = ::open(terminal_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (terminal < 0) throw std::runtime_error("cannot open " + terminal_path_);
      terminal_open_ = true;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      if (terminal >= 0) ::close(terminal);
      throw std::runtime_error("pipe failed");
    }

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(report[0]);
      ::close(report[1]);
      if (terminal >= 0) ::close(terminal);
      throw std::runtime_error("fork failed");
    }
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (options_.terminal == Terminal::kControlling) {
        ::setsid();
        ::ioctl(terminal, TIOCSCTTY, 0);
        ::dup2(terminal, STDIN_FILENO);
        ::dup2(terminal, STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
      } else {
        const int null = ::open("/dev/null", O_RDWR);
        // Each run reads its input from the start.
        if (stdin_fd_ >= 0) ::lseek(stdin_fd_, 0, SEEK_SET);
        const int in = stdin_fd_ >= 0 ? stdin_fd_ : null;
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::dup2(stdout_fd_ >= 0 ? stdout_fd_ : null, STDOUT_FILENO);
        ::dup2(terminal >= 0 ? terminal : stderr_fd_ >= 0 ? stderr_fd_ : null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
      }
      int error = 0;
      if (const std::optional<RunAs>& user = options_.run_as) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) error = errno;
      }
      if (error == 0) {
        ::execve(program_.c_str(), argv.data(), envp.data());
        error = errno;
      }
      [[maybe_unused]] const ssize_t sent = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    ::close(report[1]);
    if (terminal >= 0) ::close(terminal);
    int error = 0;
    ssize_t got = 0;
    do {
      got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    pid_ = child;
    if (got == static_cast<ssize_t>(sizeof error)) {
      Kill();
      throw std::runtime_error("cannot run " + program_ + ": " + std::strerror(error));
    }
  }

  std::vector<std::string> argv_;
  ChildOptions options_;
  std::string program_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int stdin_fd_ = -1;
  int terminal_fd_ = -1;  // the parent's side
  std::string terminal_path_;
  std::string terminal_text_;
  bool terminal_open_ = false;  // the child side is still open somewhere
  pid_t pid_ = -1;
  std::optional<int> ended_;
};

struct RunResult {
  int status = -1;      // the wait status
  bool killed = false;  // it did not end by itself within the wait
  std::string out;
  std::string errors;

  bool ExitedWith(int code) const { return !killed && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs a program until it exits by itself, for at most `wait` (then it is
// killed, and `killed` says so).
inline RunResult RunToExit(std::vector<std::string> argv, std::chrono::milliseconds wait, ChildOptions options = {}) {
  ChildProcess child(std::move(argv), std::move(options));
  RunResult result;
  if (std::optional<int> status = child.WaitExit(wait)) {
    result.status = *status;
  } else {
    child.Kill();
    result.status = child.Ended().value_or(-1);
    result.killed = true;
  }
  result.out = child.Stdout();
  result.errors = child.Stderr();
  return result;
}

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

// A forked child running `body()` or `body(channel)`; its result is the exit
// code (an escaping exception gives 99). The child never returns into the
// test, and dies with the thread that made it. The owner reaps it, killing
// it first if it is still running.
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
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(97);
      ::close(up[0]);
      ::close(down[1]);
      int code = 99;
      try {
        if constexpr (std::is_invocable_v<Body&, const ChildChannel&>) {
          code = body(ChildChannel(up[1], down[0]));
        } else {
          code = body();
        }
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
    Kill();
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
  // SIGKILL, unless it has been reaped already, and reap.
  void Kill() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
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
  T* get() const { return value_; }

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
