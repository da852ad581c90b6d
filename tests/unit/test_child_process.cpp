// The tests' own child processes (support/child_process.h): what a program
// is given and what it leaves, the bound on a wait, and that a child never
// outlives its owner unreaped.
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvexap::testing {
namespace {

using namespace std::chrono_literals;

// Gone from the process table: neither running nor a zombie.
bool Reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcessTest, AProgramGetsItsInputAndEnvironmentAndLeavesItsOutputAndStatus) {
  // Set in the parent first, so that unset_env has something to remove.
  ASSERT_EQ(::setenv("TOLVEXAP_CHILD_DROPPED", "here", 1), 0);
  ChildOptions options;
  options.set_env = {{"TOLVEXAP_CHILD_SET", "set"}};
  options.unset_env = {"TOLVEXAP_CHILD_DROPPED"};
  // The explicit length keeps the embedded NUL, which would otherwise end the literal after "in".
  options.input = std::string("in\0put", 6);
  // In the shell, ${NAME-none} gives "none" only for an unset variable, so one that was merely
  // emptied would print nothing and fail the check.
  const RunResult result = RunToExit(
      {"sh", "-c", "printf '%s-%s:' \"$TOLVEXAP_CHILD_SET\" \"${TOLVEXAP_CHILD_DROPPED-none}\"; cat; printf e >&2; exit 3"},
      30s, options);
  ::unsetenv("TOLVEXAP_CHILD_DROPPED");
  EXPECT_FALSE(result.killed);
  EXPECT_TRUE(result.ExitedWith(3)) << DescribeWaitStatus(result.status);
  // Nine characters from printf plus the six input bytes that cat passes on make 15, the NUL among
  // them.
  EXPECT_EQ(result.out, std::string("set-none:in\0put", 15));
  EXPECT_EQ(result.errors, "e");
}

TEST(ChildProcessTest, AProgramStillRunningAtTheBoundIsKilled) {
  const RunResult result = RunToExit({"sleep", "60"}, 100ms);
  EXPECT_TRUE(result.killed);
  EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGKILL) << DescribeWaitStatus(result.status);
  EXPECT_FALSE(result.ExitedWith(0));
}

TEST(ChildProcessTest, TheOwnerKillsAndReapsItOnEveryPath) {
  // Declared outside the block so that it can still be checked once the owner is destroyed.
  pid_t pid = -1;
  {
    ChildProcess child({"sleep", "60"});
    pid = child.Pid();
    // Must hold before Reaped is asked, since kill gives zero and negative pids a group meaning.
    ASSERT_GT(pid, 0);
    // A zero wait only polls; no value means the child is still running when the scope ends.
    EXPECT_FALSE(child.WaitExit(0ms).has_value());
  }
  EXPECT_TRUE(Reaped(pid));
  // Started again after a stop, with its output kept across both runs.
  ChildProcess again({"sh", "-c", "cat; echo run"}, ChildOptions{{}, {}, std::nullopt, true, std::string("x")});
  ASSERT_TRUE(again.WaitExit(30s).has_value());
  again.Start();
  ASSERT_TRUE(again.WaitExit(30s).has_value());
  // Each run is given the input "x" afresh, and the second run's output is added to the first's.
  EXPECT_EQ(again.Stdout(), "xrun\nxrun\n");
}

TEST(ChildProcessTest, AProgramThatCannotRunIsAnExceptionNamingIt) {
  // The exception comes out of the constructor, so no ChildProcess exists afterwards.
  try {
    ChildProcess child({"/nonexistent/tolvexap-no-such-program"});
    ADD_FAILURE() << "it ran";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("cannot run /nonexistent/tolvexap-no-such-program"), std::string::npos)
        << error.what();
  }
}

TEST(ChildProcessTest, StandardErrorOnATerminalIsReadBackAndTheRestIsAsBefore) {
  ChildOptions options;
  options.terminal = Terminal::kStandardError;
  ChildProcess child({"sh", "-c",
                      "if test -t 2; then echo on a terminal >&2; fi; "
                      "if test -t 0 || test -t 1; then echo also; else echo out; fi; exit 4"},
                     options);
  EXPECT_TRUE(child.ReadTerminalToEnd(30s));
  const std::optional<int> status = child.WaitExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << DescribeWaitStatus(*status);
  // The terminal turns "\n" into "\r\n" on output; standard output is not on the terminal, so it
  // keeps a bare "\n" below.
  EXPECT_EQ(child.TerminalOutput(), "on a terminal\r\n");
  EXPECT_EQ(child.Stdout(), "out\n");
  // Standard error went to the terminal, so nothing is collected here.
  EXPECT_EQ(child.Stderr(), "");
  // A second run writes to the same terminal.
  child.Start();
  EXPECT_TRUE(child.ReadTerminalToEnd(30s));
  ASSERT_TRUE(child.WaitExit(30s).has_value());
  EXPECT_EQ(child.TerminalOutput(), "on a terminal\r\non a terminal\r\n");
  EXPECT_EQ(child.Stdout(), "out\nout\n");
}

TEST(ChildProcessTest, MoreThanATerminalHoldsIsAllReadBack) {
  ChildOptions options;
  options.terminal = Terminal::kStandardError;
  ChildProcess child({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x >&2"}, options);
  // Reading comes before waiting: once the terminal's buffer is full the writer blocks, and it
  // could not exit until someone read.
  EXPECT_TRUE(child.ReadTerminalToEnd(60s));
  ASSERT_TRUE(child.WaitExit(30s).has_value());
  EXPECT_EQ(child.TerminalOutput(), std::string(200000, 'x'));
}

TEST(ChildProcessTest, OnAControllingTerminalItIsAskedAndAnswered) {
  ChildOptions options;
  options.terminal = Terminal::kControlling;
  ChildProcess child({"sh", "-c",
                      "printf 'name? '; read name </dev/tty; echo \"hello $name\"; "
                      "test -t 0 && test -t 1 && test -t 2 && echo all three; "
                      "set -- $(cat /proc/$$/stat); test \"$6\" = $$ && echo session of its own"},
                     options);
  // Waits for the prompt before typing, which fixes the order of prompt and echo in the output
  // compared below.
  ASSERT_TRUE(child.ReadTerminalUntil("name? ", 30s)) << child.TerminalOutput();
  ASSERT_TRUE(child.WriteTerminal("tolvexap\n"));
  EXPECT_TRUE(child.ReadTerminalToEnd(30s));
  const std::optional<int> status = child.WaitExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeWaitStatus(*status);
  // What was typed is echoed; every line end is "\r\n".
  EXPECT_EQ(child.TerminalOutput(), "name? tolvexap\r\nhello tolvexap\r\nall three\r\nsession of its own\r\n");
  // All three standard streams are on the terminal, so both separate captures stay empty.
  EXPECT_EQ(child.Stdout(), "");
  EXPECT_EQ(child.Stderr(), "");
}

TEST(ChildProcessTest, TextNeverWrittenIsNotFoundAndInputBesideAControllingTerminalIsRefused) {
  ChildOptions options;
  options.terminal = Terminal::kControlling;
  ChildProcess child({"sh", "-c", "echo done"}, options);
  // The child ends without writing the text, so the search has to report failure; what was read
  // meanwhile is still kept.
  EXPECT_FALSE(child.ReadTerminalUntil("never written", 30s));
  EXPECT_EQ(child.TerminalOutput(), "done\r\n");
  options.input = "answer\n";
  EXPECT_THROW(ChildProcess({"cat"}, options), std::invalid_argument);
}

TEST(ForkedChildTest, ItsResultIsItsExitCodeAndItIsReapedOnEveryPath) {
  ForkedChild plain([] { return 7; });
  EXPECT_EQ(plain.Wait(), 7);
  // The two sides mirror each other: the child tells and then waits, the parent waits and then
  // tells. If both waited first, neither would get on.
  ForkedChild talking([](const ChildChannel& channel) { return channel.TellParent() && channel.WaitForParent() ? 0 : 1; });
  ASSERT_TRUE(talking.WaitForChild());
  ASSERT_TRUE(talking.TellChild());
  EXPECT_EQ(talking.Wait(), 0);
  ForkedChild throwing([]() -> int { throw std::runtime_error("escapes"); });
  // An exception leaving the child's function becomes exit code 99, distinct from the results
  // returned above.
  EXPECT_EQ(throwing.Wait(), 99);
  pid_t pid = -1;
  {
    // It is never told anything, so it is still waiting when the scope ends and only the
    // destructor can finish it.
    ForkedChild stuck([](const ChildChannel& channel) { return channel.WaitForParent(60000) ? 0 : 1; });
    pid = stuck.Pid();
  }
  EXPECT_TRUE(Reaped(pid));
}

}  // namespace
}  // namespace tolvexap::testing
