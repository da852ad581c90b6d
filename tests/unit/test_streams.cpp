// TMemoryStream and TFileStream: positions, growth, real files in a temp
// directory, and the error a missing file raises.
#include "classlib/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/exceptions.h"
#include "support/tempdir.h"
#include "unit/counting_support.h"

namespace tolvexap {
namespace {

using testing::ChildChannel;
using testing::ForkedChild;
using testing::TempDataDir;
using Bytes = std::vector<std::uint8_t>;

std::string Everything(TStream& stream) {
  stream.SetPosition(0);
  std::string text(static_cast<std::size_t>(stream.Size()), '\0');
  EXPECT_EQ(stream.Read(text.data(), static_cast<std::int64_t>(text.size())),
            static_cast<std::int64_t>(text.size()));
  return text;
}

TEST(MemoryStreamTest, WritesOverwriteAndGrowFromThePosition) {
  TMemoryStream stream;
  EXPECT_EQ(stream.Write("hello world", 11), 11);
  EXPECT_EQ(stream.Position(), 11);
  stream.SetPosition(6);
  EXPECT_EQ(stream.Write("there!", 6), 6);
  EXPECT_EQ(stream.Size(), 12);
  EXPECT_EQ(stream.Position(), 12);
  EXPECT_EQ(Everything(stream), "hello there!");

  // A seek past the end leaves a gap of zeros once written.
  EXPECT_EQ(stream.Seek(2, TSeekOrigin::soEnd), 14);
  stream.Write("x", 1);
  EXPECT_EQ(Everything(stream), std::string("hello there!\0\0x", 15));
}

TEST(MemoryStreamTest, ReadsStopAtTheEndAndBadSeeksChangeNothing) {
  TMemoryStream stream;
  stream.Write("abcdef", 6);
  EXPECT_EQ(stream.Seek(-4, TSeekOrigin::soCurrent), 2);
  char buffer[16] = {};
  EXPECT_EQ(stream.Read(buffer, 16), 4);
  EXPECT_EQ(std::string(buffer), "cdef");
  EXPECT_EQ(stream.Read(buffer, 16), 0);

  EXPECT_EQ(stream.Seek(-7, TSeekOrigin::soEnd), -1);
  EXPECT_EQ(stream.Position(), 6);
  EXPECT_EQ(stream.Size(), 6);
  EXPECT_EQ(stream.Position(), 6);  // Size seeks and comes back

  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

class FileStreamTest : public ::testing::Test {
 protected:
  TempDataDir dir_;
};

TEST_F(FileStreamTest, ReadsAWholeFileAndSeeks) {
  const std::string content(100000, 'q');
  dir_.Write("big", Bytes(content.begin(), content.end()));
  TFileStream stream(dir_.File("big").string(), fmOpenRead);
  EXPECT_EQ(stream.FileName(), dir_.File("big").string());
  EXPECT_EQ(stream.Size(), 100000);
  EXPECT_EQ(Everything(stream), content);
  EXPECT_EQ(stream.Seek(-10, TSeekOrigin::soEnd), 99990);
  EXPECT_EQ(stream.Write("no", 2), 0);  // opened for reading only
}

TEST_F(FileStreamTest, CreatedFilesAreOwnerOnlyAndKeepWhatIsWritten) {
  const std::string path = dir_.File("made").string();
  {
    TFileStream stream(path, fmCreate);
    EXPECT_EQ(stream.Write("counted", 7), 7);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Bytes stored = dir_.Read("made");
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "counted");
}

TEST_F(FileStreamTest, DescriptorIsCloseOnExecAndClosedWithTheStream) {
  dir_.Write("f", {1, 2, 3});
  int fd = -1;
  {
    TFileStream stream(dir_.File("f").string(), fmOpenRead);
    fd = stream.Handle();
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileStreamTest, MissingFileRaisesEFOpenErrorWithNameAndReason) {
  const std::string path = dir_.File("dummy.png").string();
  try {
    TFileStream stream(path, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open file \"" + path + "\". No such file or directory");
  }
}

// A file stream takes regular files only. Its name may be a link to one
// (operators link shared images), but a FIFO (which would wait for a writer
// for ever), a directory or a device is refused at once, in the opening.
TEST_F(FileStreamTest, OnlyRegularFilesOpenAndNothingWaits) {
  dir_.Write("image", Bytes{'p', 'n', 'g'});
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.File("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("image", dir_.File("to-image").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", dir_.File("to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("dir", dir_.File("to-dir").c_str()), 0);
  const std::vector<std::string> refused = {dir_.File("fifo").string(), dir_.File("to-fifo").string(),
                                            dir_.File("dir").string(), dir_.File("to-dir").string(), "/dev/null"};
  // In a child: an opening that waits must not hang the test.
  ForkedChild child([&](const ChildChannel& channel) {
    int code = 0;
    for (std::size_t i = 0; i < refused.size() && code == 0; ++i) {
      try {
        TFileStream stream(refused[i], fmOpenRead);
        code = 10 + static_cast<int>(i);
      } catch (const EFOpenError& error) {
        if (std::string(error.what()) != "Cannot open file \"" + refused[i] + "\". Not a regular file") {
          code = 20 + static_cast<int>(i);
        }
      }
    }
    if (code == 0) {
      TFileStream linked(dir_.File("to-image").string(), fmOpenRead);
      char bytes[8] = {};
      if (linked.Read(bytes, sizeof bytes) != 3 || std::string(bytes) != "png") code = 3;
    }
    channel.TellParent();
    return code;
  });
  ASSERT_TRUE(child.WaitForChild(20000)) << "an opening waited";
  const int code = child.Wait();
  EXPECT_EQ(code, 0) << (code >= 10 && code < 30 ? refused[static_cast<std::size_t>(code % 10)] : "");
}

}  // namespace
}  // namespace tolvexap
