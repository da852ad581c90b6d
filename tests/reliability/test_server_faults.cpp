// Faults of the data directory under a running server: it vanishes, turns
// read-only, is swapped for another; the counter file is cut short, grown,
// scrambled; the file system fills up. Every request still gets 200 and nine
// digits, the server's standard error says what went wrong, and once the
// fault is gone counting resumes with the file in standard form.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/counter_form.h"
#include "support/server_fixture.h"

namespace tolvexap::reliability {
namespace {

using namespace testing;

namespace fs = std::filesystem;

constexpr int kSlot = 5;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class ServerFaultReliability : public ServerTest {
 protected:
  // An all-zero counter file, so every counting request counts, and a beacon.
  void SetUp() override {
    ZeroCounterFile();
    InstallBeacon();
  }

  // One /text?5: status 200 and nine digits, whatever the fault.
  std::int64_t Count() {
    HttpConnection conn = Connect();
    HttpResponse r;
    const ReadOutcome outcome = conn.TryRequest(r, "GET", "/text?5");
    EXPECT_EQ(outcome, ReadOutcome::kResponse) << HttpConnection::OutcomeName(outcome);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(IsNineDigits(r.body)) << "body: " << r.body;
    return IsNineDigits(r.body) ? std::stoll(r.body) : -1;
  }

  // One /png: still an image answer, logged or not.
  void CountPng() {
    HttpConnection conn = Connect();
    HttpResponse r;
    const ReadOutcome outcome = conn.TryRequest(r, "GET", "/png?5");
    EXPECT_EQ(outcome, ReadOutcome::kResponse) << HttpConnection::OutcomeName(outcome);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "image/png");
  }

  // What the server said on standard error since `mark`, which then moves on.
  std::string NewErrors() {
    const std::string all = server_->Stderr();
    std::string fresh = all.substr(std::min(mark_, all.size()));
    mark_ = all.size();
    if (!fresh.empty()) std::printf("server stderr:\n%s", fresh.c_str());
    return fresh;
  }

  // Counting from a known value, so a fault's effect can be told apart.
  void CountTo(std::int64_t value) {
    for (std::int64_t v = Count(); v >= 0 && v < value;) v = Count();
  }

  std::size_t mark_ = 0;
};

TEST_F(ServerFaultReliability, DataDirectoryRemovedThenBack) {
  StartServer();
  CountTo(3);
  NewErrors();
  const fs::path aside = data_.Path().string() + ".aside";
  fs::rename(data_.Path(), aside);

  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Count(), 0);
  CountPng();
  const std::string errors = NewErrors();
  EXPECT_NE(errors.find("cntfile"), std::string::npos) << "stderr: " << errors;
  EXPECT_NE(errors.find(".log"), std::string::npos) << "no word of the lost log record; stderr: " << errors;

  fs::rename(aside, data_.Path());
  EXPECT_EQ(Count(), 4) << "counting did not resume where it stopped";
  EXPECT_TRUE(InStandardForm(CounterFile()));
}

TEST_F(ServerFaultReliability, DataDirectoryReplacedByAnother) {
  StartServer();
  CountTo(3);
  const fs::path original = data_.Path().string() + ".original";
  fs::rename(data_.Path(), original);
  fs::create_directory(data_.Path());

  // A fresh directory: the first request creates the file and reads 0.
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Count(), 1);
  EXPECT_TRUE(InStandardForm(CounterFile()));

  fs::remove_all(data_.Path());
  fs::rename(original, data_.Path());
  EXPECT_EQ(Count(), 4);
  EXPECT_TRUE(InStandardForm(CounterFile()));
}

TEST_F(ServerFaultReliability, ReadOnlyDataDirectoryAndFile) {
  // Root ignores permissions: the server runs as nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server as an unprivileged user";
  ASSERT_EQ(::chown(data_.Path().c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chown(data_.File("cntfile").c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chown(data_.File("dummy.png").c_str(), kNobody, kNogroup), 0);
  ServerProcessOptions as_nobody;
  as_nobody.run_as = RunAs{kNobody, kNogroup};
  StartServer({}, as_nobody);
  CountTo(3);
  NewErrors();

  // File read-only: it can be neither opened for writing nor created.
  fs::permissions(data_.File("cntfile"), fs::perms::owner_read);
  EXPECT_EQ(Count(), 0);
  std::string errors = NewErrors();
  EXPECT_NE(errors.find("cntfile"), std::string::npos) << "stderr: " << errors;

  // Directory read-only too, and the file gone: nothing can be created.
  fs::permissions(data_.File("cntfile"), fs::perms::owner_read | fs::perms::owner_write);
  const std::string saved = CounterFile();
  fs::remove(data_.File("cntfile"));
  fs::permissions(data_.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(Count(), 0);
  CountPng();
  errors = NewErrors();
  EXPECT_NE(errors.find("cntfile"), std::string::npos) << "stderr: " << errors;
  EXPECT_FALSE(fs::exists(data_.File("cntfile")));

  // Writable again, the file back: counting resumes.
  fs::permissions(data_.Path(), fs::perms::owner_all);
  data_.Write("cntfile", std::vector<std::uint8_t>(saved.begin(), saved.end()));
  ASSERT_EQ(::chown(data_.File("cntfile").c_str(), kNobody, kNogroup), 0);
  EXPECT_EQ(Count(), 4);
  EXPECT_TRUE(InStandardForm(CounterFile()));
}

TEST_F(ServerFaultReliability, CounterFileTruncatedGrownAndScrambled) {
  StartServer();
  CountTo(3);

  // Cut inside slot 5: the slot's text is lost, the rest of the image reads
  // as zeros; the write makes it 4096 bytes again.
  fs::resize_file(data_.File("cntfile"), 5 * 16 + 4);
  EXPECT_EQ(Count(), 1);
  EXPECT_TRUE(InStandardForm(CounterFile()));

  // Empty file.
  fs::resize_file(data_.File("cntfile"), 0);
  EXPECT_EQ(Count(), 1);
  EXPECT_TRUE(InStandardForm(CounterFile()));
  CountTo(3);

  // Grown past 4096: the bytes beyond are never read or changed.
  const std::string tail(1000, 'T');
  {
    std::ofstream out(data_.File("cntfile"), std::ios::binary | std::ios::app);
    out << tail;
  }
  EXPECT_EQ(Count(), 4);
  const std::string grown = CounterFile();
  ASSERT_EQ(grown.size(), 4096u + tail.size());
  EXPECT_EQ(grown.substr(4096), tail);
  EXPECT_TRUE(InStandardForm(grown.substr(0, 4096)));

  // Garbage everywhere: the slot reads as whatever number leads it (here
  // none, so 0), is counted and rewritten in standard form; the other slots'
  // bytes stay as they were.
  std::string garbage(4096, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>('A' + (i * 7919) % 50);
  data_.Write("cntfile", std::vector<std::uint8_t>(garbage.begin(), garbage.end()));
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Count(), 2);
  const std::string scrambled = CounterFile();
  ASSERT_EQ(scrambled.size(), 4096u);
  EXPECT_TRUE(SlotInStandardForm(scrambled, kSlot));
  std::string expected = garbage;
  std::memcpy(expected.data() + kSlot * 16, "000000002\0", 10);
  EXPECT_EQ(scrambled, expected) << "bytes outside the slot's first ten changed";
}

// A tmpfs of 64 KiB in a private mount namespace: nothing leaks to the
// machine, and the server (forked from this process) sees the same mount.
bool MountTinyFileSystem(const fs::path& at, std::string& why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("making mounts private: ") + std::strerror(errno);
    return false;
  }
  if (::mount("tolvexap-full", at.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    why = std::string("mount -t tmpfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Fills the file system with one file until a write fails.
void Fill(const fs::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::setvbuf(out, nullptr, _IONBF, 0);
  const std::vector<char> block(4096, 'F');
  for (int i = 0; i < 1024 && std::fwrite(block.data(), 1, block.size(), out) == block.size(); ++i) {
  }
  // Then single bytes, until the last page is used up too.
  for (int i = 0; i < 4096 && std::fwrite("F", 1, 1, out) == 1; ++i) {
  }
  std::fclose(out);
}

TEST_F(ServerFaultReliability, FullFileSystem) {
  const fs::path mount_point = data_.Path() / "full";
  fs::create_directory(mount_point);
  std::string why;
  if (!MountTinyFileSystem(mount_point, why)) GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  {
    std::ofstream beacon(mount_point / "dummy.png", std::ios::binary);
    beacon << kBeaconBytes;
  }
  std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data-dir", mount_point.string(), "--threads", "4"};
  StartServerWith(args);
  EXPECT_EQ(Count(), 0);  // creates the file
  CountTo(3);

  // Full: the counter file's pages exist, so counting goes on; the log's
  // append cannot, and says so.
  Fill(mount_point / "filler");
  NewErrors();
  EXPECT_EQ(Count(), 4);
  CountPng();
  std::string errors = NewErrors();
  EXPECT_NE(errors.find(".log"), std::string::npos) << "the dropped log record went unreported; stderr: " << errors;

  // Full and no counter file: it is created but cannot be written.
  fs::remove(mount_point / "cntfile");
  fs::remove(mount_point / "filler");
  Fill(mount_point / "filler");
  Count();
  Count();
  errors = NewErrors();
  EXPECT_NE(errors.find("cntfile"), std::string::npos) << "the failed write went unreported; stderr: " << errors;

  // Space again: counting resumes, the file in standard form.
  fs::remove(mount_point / "filler");
  const std::int64_t resumed = Count();
  EXPECT_GE(resumed, 0);
  EXPECT_EQ(Count(), resumed + 1);
  EXPECT_TRUE(InStandardForm(ReadWholeFile(mount_point / "cntfile")));
  EXPECT_TRUE(StopServer());  // before the file system goes
}

}  // namespace
}  // namespace tolvexap::reliability
