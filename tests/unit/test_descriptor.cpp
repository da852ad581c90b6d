// The descriptor owner and the read and write loops: short transfers carried
// on, interrupts retried, the errno of the call that stopped a loop.
#include "classlib/descriptor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "unit/file_faults.h"

namespace tolvexap {
namespace {

using testing::TempDataDir;

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read_end.Reset(ends[0]);
      write_end.Reset(ends[1]);
    }
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// Each send is one read on the other end: a read loop must carry on.
struct PacketPair {
  PacketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
      reader.Reset(ends[0]);
      writer.Reset(ends[1]);
    }
  }
  void Send(const std::string& packets) {
    for (const char c : packets) ASSERT_EQ(::send(writer.Get(), &c, 1, 0), 1);
    writer.Reset();
  }
  UniqueFd reader;
  UniqueFd writer;
};

TEST(UniqueFdTest, ClosesOnResetAndDestructionButNotAfterRelease) {
  Pipe pipe;
  ASSERT_TRUE(pipe.read_end);
  const int kept = pipe.read_end.Release();
  EXPECT_FALSE(pipe.read_end);
  EXPECT_EQ(pipe.read_end.Get(), -1);
  EXPECT_EQ(::fcntl(kept, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "released, still open";
  int closed = -1;
  {
    const UniqueFd owner(kept);
    closed = owner.Get();
  }
  errno = 0;
  EXPECT_EQ(::fcntl(closed, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ReadFullyTest, CarriesOnAfterShortReadsAndStopsAtTheEnd) {
  struct Case {
    const char* sent;
    std::size_t wanted;
    std::size_t done;
    const char* got;
  };
  const Case cases[] = {
      {"abcdef", 6, 6, "abcdef"},  // six reads of one byte each
      {"abcdef", 4, 4, "abcd"},
      {"abc", 8, 3, "abc"},  // the end comes first
      {"", 5, 0, ""},
  };
  for (const Case& c : cases) {
    PacketPair pair;
    pair.Send(c.sent);
    std::string buffer(c.wanted, '\0');
    const IoResult result = ReadFully(pair.reader.Get(), buffer.data(), buffer.size());
    EXPECT_EQ(result.done, c.done) << c.sent;
    EXPECT_EQ(result.error, 0) << c.sent;
    EXPECT_EQ(buffer.substr(0, result.done), c.got) << c.sent;
  }
}

TEST(ReadFullyTest, AtAnOffsetLeavesThePositionAlone) {
  TempDataDir dir;
  dir.Write("f", {'0', '1', '2', '3', '4', '5', '6', '7'});
  const UniqueFd fd(::open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  char buffer[8] = {};
  const IoResult at = ReadFullyAt(fd.Get(), buffer, 8, 5);
  EXPECT_EQ(at.done, 3u);
  EXPECT_EQ(at.error, 0);
  EXPECT_EQ(std::string(buffer, 3), "567");
  const IoResult from_start = ReadFully(fd.Get(), buffer, 2);
  EXPECT_EQ(from_start.done, 2u);
  EXPECT_EQ(std::string(buffer, 2), "01");
}

TEST(WriteFullyTest, SaysWhatStoppedIt) {
  char buffer[4] = {};
  // A descriptor that is not open, and one opened for reading only.
  const IoResult not_open = WriteFully(-1, "x", 1);
  EXPECT_EQ(not_open.done, 0u);
  EXPECT_EQ(not_open.error, EBADF);
  EXPECT_EQ(ReadFully(-1, buffer, 4).error, EBADF);
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(WriteFullyAt(null.Get(), "x", 1, 0).error, EBADF);
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_EQ(WriteFully(full.Get(), "x", 1).error, ENOSPC);
  // A pipe that can take only part: what went in is counted.
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end.Get(), F_SETFL, O_NONBLOCK), 0);
  const int capacity = ::fcntl(pipe.write_end.Get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string more(static_cast<std::size_t>(capacity) + 100, 'w');
  const IoResult part = WriteFully(pipe.write_end.Get(), more.data(), more.size());
  EXPECT_EQ(part.done, static_cast<std::size_t>(capacity));
  EXPECT_EQ(part.error, EAGAIN);
}

// A device that refuses with ENOSPC is not a write that took nothing: a
// caller that names the two apart must be told which it was.
TEST(WriteFullyTest, AFullDeviceIsAFailedWriteNotOneThatTookNothing) {
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  const IoResult result = WriteFully(full.Get(), "x", 1);
  EXPECT_EQ(result.done, 0u);
  EXPECT_EQ(result.error, ENOSPC);
  EXPECT_FALSE(result.took_none);
}

TEST(WriteFullyTest, TwoPartsLandInOrderAtTheEnd) {
  TempDataDir dir;
  dir.Write("log", {'o', 'l', 'd', '\n'});
  const UniqueFd fd(::open(dir.File("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const struct {
    std::string_view first;
    std::string_view second;
  } appends[] = {{"head/", "tail\n"}, {"", "only second\n"}, {"only first\n", ""}, {"", ""}};
  std::size_t total = 0;
  for (const auto& a : appends) {
    const IoResult result = WriteFully(fd.Get(), a.first, a.second);
    EXPECT_EQ(result.done, a.first.size() + a.second.size());
    EXPECT_EQ(result.error, 0);
    total += result.done;
  }
  EXPECT_EQ(total, 33u);
  const std::vector<std::uint8_t> bytes = dir.Read("log");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old\nhead/tail\nonly second\nonly first\n");
}

TEST(ReadEachBlockTest, HandsOnEveryBlockUntilTheEndOrUntilTold) {
  TempDataDir dir;
  dir.Write("f", {'a', 'b', 'c', 'd', 'e', 'f', 'g'});
  const UniqueFd fd(::open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct Case {
    off_t from;  // -1: from the position, which is at 0
    std::size_t stop_after;
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {-1, 99, {"abc", "def", "g"}},
      {-1, 2, {"abc", "def"}},
      {2, 99, {"cde", "fg"}},
      {7, 99, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> blocks;
    char block[3];
    const BlockReader each = [&](std::string_view bytes) {
      blocks.emplace_back(bytes);
      return blocks.size() < c.stop_after;
    };
    const int error = c.from < 0 ? ReadEachBlock(fd.Get(), block, each) : ReadEachBlockAt(fd.Get(), c.from, block, each);
    if (c.from < 0) {
      ASSERT_EQ(::lseek(fd.Get(), 0, SEEK_SET), 0);
    }
    EXPECT_EQ(error, 0) << c.from;
    EXPECT_EQ(blocks, c.blocks) << c.from;
  }
  char block[3];
  EXPECT_EQ(ReadEachBlock(-1, block, [](std::string_view) { return true; }), EBADF);
}

// --- interrupts ---

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

// SIGUSR1 without SA_RESTART: a blocked read or write returns EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = &CountSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

// Waits (bounded) until thread `tid` of this process sits in system call
// `number`.
bool InSystemCall(pid_t tid, long number) {
  return testing::InSystemCall("/proc/self/task/" + std::to_string(tid) + "/syscall", std::to_string(number) + " ");
}

// A thread blocked in a read (of an empty pipe) or a write (to a full one)
// is interrupted, then let through: the loop goes on as if nothing had
// happened.
TEST(InterruptTest, ABlockedReadOrWriteIsRetried) {
  const InterruptingSignal signal;
  for (const bool reading : {true, false}) {
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.write_end.Get(), F_SETPIPE_SZ, 4096), 4096);
    const std::string filling(4096, 'f');
    if (!reading) {
      ASSERT_EQ(WriteFully(pipe.write_end.Get(), filling.data(), filling.size()).done, 4096u);
    }
    std::string buffer = reading ? std::string(3, '\0') : std::string("xyz");
    std::atomic<pid_t> tid{0};
    IoResult result;
    std::thread blocked([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      result = reading ? ReadFully(pipe.read_end.Get(), buffer.data(), buffer.size())
                       : WriteFully(pipe.write_end.Get(), buffer.data(), buffer.size());
    });
    while (tid.load() == 0) std::this_thread::yield();
    const long call = reading ? SYS_read : SYS_write;
    ASSERT_TRUE(InSystemCall(tid, call));
    const int before = g_signals.load();
    ::pthread_kill(blocked.native_handle(), SIGUSR1);
    while (g_signals.load() == before) std::this_thread::yield();
    EXPECT_TRUE(InSystemCall(tid, call)) << "not back in the call after the interrupt";
    std::string drained(4096 + 3, '\0');
    if (reading) {
      ASSERT_EQ(::write(pipe.write_end.Get(), "xyz", 3), 3);
    } else {
      ASSERT_EQ(ReadFully(pipe.read_end.Get(), drained.data(), drained.size()).done, drained.size());
    }
    blocked.join();
    EXPECT_EQ(result.done, 3u) << reading;
    EXPECT_EQ(result.error, 0) << reading;
    EXPECT_EQ(reading ? buffer : drained.substr(4096), "xyz") << reading;
  }
}

}  // namespace
}  // namespace tolvexap
