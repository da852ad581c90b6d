// tolvexapctl run as the real program: its exit status, standard output and
// standard error, with standard input from given text or from a terminal of
// the test's own; as this process's user or another. Every run is bounded
// in time and killed when it overruns.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvexap::testing {

struct CtlRun {
  int status = -1;  // the exit status; 128 + the signal that ended it
  std::string out;
  std::string err;

  // The number of lines on standard error.
  std::size_t ErrorLines() const {
    std::size_t lines = 0;
    for (const char c : err) lines += c == '\n' ? 1 : 0;
    return lines;
  }
};

struct CtlUser {
  uid_t uid;
  gid_t gid;
};

struct CtlOptions {
  std::string input;                // standard input, when not a terminal
  std::optional<CtlUser> as;        // none: this process's user
  std::chrono::seconds limit{120};  // killed beyond it
  std::vector<std::string> under;   // a program to run it under (strace ...)
};

inline std::string CtlBinary() { return TOLVEXAP_CTL_BINARY; }

namespace detail {

// Unlinked temporary files: never a full pipe, read whenever the run ends.
inline int CaptureFile() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvexapctl-run-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mkostemp failed");
  ::unlink(pattern.c_str());
  return fd;
}

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

// argv and envp built before fork: after it, only async-signal-safe calls.
struct Command {
  explicit Command(const std::vector<std::string>& args, const std::vector<std::string>& under = {}) {
    words = under;
    words.push_back(CtlBinary());
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
  }
  std::vector<std::string> words;
  std::vector<char*> argv;
};

inline bool Become(const std::optional<CtlUser>& as) {
  if (!as) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(as->gid) == 0 && ::setuid(as->uid) == 0;
}

// The exit status within the limit; the process is killed beyond it.
inline int Reap(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace detail

inline CtlRun RunCtl(const std::vector<std::string>& args, const CtlOptions& options = {}) {
  detail::Command command(args, options.under);
  const int in = detail::CaptureFile();
  const int out = detail::CaptureFile();
  const int err = detail::CaptureFile();
  if (!options.input.empty() &&
      ::pwrite(in, options.input.data(), options.input.size(), 0) != static_cast<ssize_t>(options.input.size())) {
    throw std::runtime_error("cannot write standard input");
  }
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::lseek(in, 0, SEEK_SET);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (!detail::Become(options.as)) ::_exit(126);
    ::execve(command.argv[0], command.argv.data(), environ);
    ::_exit(127);
  }
  CtlRun run;
  run.status = detail::Reap(child, options.limit);
  run.out = detail::ReadAll(out);
  run.err = detail::ReadAll(err);
  ::close(in);
  ::close(out);
  ::close(err);
  return run;
}

// The run on a terminal of its own: everything it writes there comes back
// as `out`; once it has written `prompt`, `answer` and a line end are typed.
inline CtlRun RunCtlOnTerminal(const std::vector<std::string>& args, std::string_view prompt, std::string_view answer,
                               std::chrono::seconds limit = std::chrono::seconds(120)) {
  detail::Command command(args);
  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) throw std::runtime_error("forkpty failed");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(command.argv[0], command.argv.data(), environ);
    ::_exit(127);
  }
  CtlRun run;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the program has ended
    run.out.append(buffer, static_cast<std::size_t>(got));
    if (!answered && run.out.find(prompt) != std::string::npos) {
      const std::string typed = std::string(answer) + "\n";
      if (::write(terminal, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
      answered = true;
    }
  }
  run.status = detail::Reap(child, std::chrono::seconds(10));
  ::close(terminal);
  return run;
}

}  // namespace tolvexap::testing
