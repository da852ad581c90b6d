// tolvexapctl run as the real program: its exit status, standard output and
// standard error, with standard input from given text or from a terminal of
// the test's own; as this process's user or another. Every run is bounded
// in time and killed when it overruns.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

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

using CtlUser = RunAs;

struct CtlOptions {
  std::string input;                // standard input, when not a terminal
  std::optional<CtlUser> as;        // none: this process's user
  std::chrono::seconds limit{120};  // killed beyond it
  std::vector<std::string> under;   // a program to run it under (strace ...)
};

inline std::string CtlBinary() { return TOLVEXAP_CTL_BINARY; }

namespace detail {

inline std::vector<std::string> CtlCommand(const std::vector<std::string>& args,
                                           const std::vector<std::string>& under = {}) {
  std::vector<std::string> words = under;
  words.push_back(CtlBinary());
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The exit status within the wait; -2 when it had to be killed.
inline int Reap(ChildProcess& child, std::chrono::milliseconds wait) {
  const std::optional<int> status = child.WaitExit(wait);
  if (!status) {
    child.Kill();
    return -2;
  }
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return -1;
}

}  // namespace detail

inline CtlRun RunCtl(const std::vector<std::string>& args, const CtlOptions& options = {}) {
  ChildOptions child_options;
  child_options.run_as = options.as;
  // Always a file, empty when there is no input.
  child_options.input = options.input;
  ChildProcess child(detail::CtlCommand(args, options.under), child_options);
  CtlRun run;
  run.status = detail::Reap(child, options.limit);
  run.out = child.Stdout();
  run.err = child.Stderr();
  return run;
}

// The run on a terminal of its own: everything it writes there comes back
// as `out`; once it has written `prompt`, `answer` and a line end are typed.
inline CtlRun RunCtlOnTerminal(const std::vector<std::string>& args, std::string_view prompt, std::string_view answer,
                               std::chrono::seconds limit = std::chrono::seconds(120)) {
  ChildOptions options;
  options.terminal = Terminal::kControlling;
  ChildProcess child(detail::CtlCommand(args), options);
  const auto deadline = ChildProcess::Clock::now() + limit;
  bool typed = true;
  if (child.ReadTerminalUntil(prompt, limit)) typed = child.WriteTerminal(std::string(answer) + "\n");
  if (typed) {
    child.ReadTerminalToEnd(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now()));
  }
  CtlRun run;
  run.out = child.TerminalOutput();
  run.status = detail::Reap(child, std::chrono::seconds(10));
  return run;
}

}  // namespace tolvexap::testing
