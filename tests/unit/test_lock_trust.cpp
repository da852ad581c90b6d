// The lock file against other local users: real processes of root and of a
// second user made for these tests, on real data directories.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counter/counterfile.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "support/second_user.h"
#include "support/counter_form.h"
#include "unit/counting_support.h"

namespace tolvexap {
namespace {

using testing::ChildChannel;
using testing::ErrorCapture;
using testing::ForkedChild;
using testing::RunChildrenAtOnce;
using testing::TempDataDir;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint32_t kLongWaitMs = 20000;
constexpr std::uint32_t kShortWaitMs = 150;
constexpr std::int32_t kSlot = 5;

using User = testing::SecondUserIds;

bool Become(const User& user) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 && ::getuid() == user.uid;
}

std::int32_t SlotValue(const fs::path& counter_file) {
  const std::string bytes = testing::ReadWholeFile(counter_file);
  return testing::SlotValueOf(bytes, kSlot);
}

// A counter file whose slot holds `value`.
Bytes CounterFileWith(std::int32_t value) {
  Bytes bytes(kCounterFileSize, 0);
  const std::string text = testing::NineDigits(value);
  std::copy(text.begin(), text.end(), bytes.begin() + kSlot * kSlotSize);
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// What a file is, to see that nothing was changed or replaced.
struct FileState {
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  FileState state{info.st_ino, info.st_mode, info.st_uid, info.st_size, {}};
  if (S_ISREG(info.st_mode)) state.bytes = testing::ReadWholeFile(path);
  return state;
}

class LockTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    user_ = testing::SecondUser(why, "it makes a second local user and runs processes as it");
    if (!user_) GTEST_SKIP() << why;
    // The other user may pass through to the directories below.
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  }

  // A fresh data directory inside the test's own, owned by `owner`, made the
  // process's data directory.
  fs::path DataDir(const char* name, std::optional<User> owner = std::nullopt, mode_t mode = 0700) {
    const fs::path path = dir_.File(name);
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    if (owner) {
      EXPECT_EQ(::chown(path.c_str(), owner->uid, owner->gid), 0);
    }
    SetDataDirectory(path.string());
    return path;
  }

  // The bytes of a sound lock file, made by this process elsewhere.
  std::string SoundLockBytes() {
    const fs::path scratch = DataDir("scratch");
    { TExclusiveLock lock; }
    return testing::ReadWholeFile(scratch / kExclusiveLockName);
  }

  TempDataDir dir_;
  std::optional<User> user_;
};

// The lock lives in a directory the other user may read but not write: it
// can neither make the lock first, nor open, replace or remove it, and
// root's counting goes on untouched.
TEST_F(LockTrustTest, AnotherUserCanNeitherMakeNorTouchTheLock) {
  const fs::path data = DataDir("data", std::nullopt, 0755);
  const fs::path lock_file = data / kExclusiveLockName;
  const User user = *user_;

  const auto as_user = [&](const std::function<int()>& body) {
    ForkedChild child([&](const ChildChannel&) { return Become(user) ? body() : 90; });
    return child.Wait();
  };
  // Before the lock exists: it cannot take the name.
  EXPECT_EQ(as_user([&] {
              if (::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666) >= 0) return 1;
              if (::symlink("/tmp/elsewhere", lock_file.c_str()) == 0) return 2;
              ErrorCapture errors;
              TExclusiveLock lock;
              if (lock.Lock()) return 3;
              return errors.Count("lock ") == 1 ? 0 : 4;
            }),
            0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock_file)));

  // Once it exists: no opening, no replacing, no removing, no locking. The
  // user's process starts before root maps the lock, so it inherits nothing.
  ForkedChild intruder([&](const ChildChannel& channel) {
    if (!Become(user)) return 90;
    channel.TellParent();
    if (!channel.WaitForParent()) return 91;
    if (::open(lock_file.c_str(), O_RDWR) >= 0) return 1;
    if (::open(lock_file.c_str(), O_RDONLY) >= 0) return 2;
    if (::unlink(lock_file.c_str()) == 0) return 3;
    if (::rename("/tmp", lock_file.c_str()) == 0) return 4;
    if (::truncate(lock_file.c_str(), 0) == 0) return 5;
    TExclusiveLock lock(kExclusiveLockName, kShortWaitMs);
    return lock.Lock() ? 6 : 0;
  });
  ASSERT_TRUE(intruder.WaitForChild());
  dir_.Write("data/cntfile", CounterFileWith(0));
  {
    TExclusiveLock lock;
    ASSERT_EQ(UpdateCounter(lock, true, kSlot), "000000001");
  }
  const FileState before = StateOf(lock_file);
  ASSERT_TRUE(S_ISREG(before.mode));
  intruder.TellChild();
  EXPECT_EQ(intruder.Wait(), 0);
  EXPECT_EQ(StateOf(lock_file), before);
  TExclusiveLock lock;
  EXPECT_EQ(UpdateCounter(lock, true, kSlot), "000000002");
}

// A lock file planted by someone, or spoilt: refused with one line, and
// counting answers zero rather than trust it. Nothing planted is changed.
TEST_F(LockTrustTest, PlantedLockFilesAreRefused) {
  const std::string sound = SoundLockBytes();
  ASSERT_EQ(sound.size(), kLockFileSize);
  const fs::path elsewhere = dir_.File("scratch") / kExclusiveLockName;
  const User user = *user_;

  std::string newer_layout = sound;
  newer_layout[8] = 2;  // the layout version
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* reported;
  };
  const std::vector<Case> cases = {
      {"symbolic link to a sound lock", [&](const fs::path& f) { fs::create_symlink(elsewhere, f); },
       "refused: a symbolic link"},
      {"directory", [](const fs::path& f) { fs::create_directory(f); }, "refused: not a regular file"},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "refused: not a regular file"},
      {"too short", [&](const fs::path& f) { WriteFile(f, sound.substr(0, 64), 0600); }, "refused: 64 bytes, not 4096"},
      {"too long", [&](const fs::path& f) { WriteFile(f, sound + sound, 0600); }, "refused: 8192 bytes, not 4096"},
      {"zeros", [](const fs::path& f) { WriteFile(f, std::string(kLockFileSize, '\0'), 0600); },
       "refused: not a lock file of this program"},
      {"newer layout", [&](const fs::path& f) { WriteFile(f, newer_layout, 0600); },
       "refused: layout version 2, this program knows 1"},
      {"owned by another user",
       [&](const fs::path& f) {
         WriteFile(f, sound, 0600);
         ASSERT_EQ(::chown(f.c_str(), user.uid, user.gid), 0);
       },
       "refused: owned by uid"},
      {"group-writable", [&](const fs::path& f) { WriteFile(f, sound, 0620); },
       "refused: writable by group or others (mode 0620)"},
      {"writable by others", [&](const fs::path& f) { WriteFile(f, sound, 0606); },
       "refused: writable by group or others (mode 0606)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const fs::path data = DataDir(("planted" + std::to_string(index++)).c_str());
    const fs::path lock_file = data / kExclusiveLockName;
    c.plant(lock_file);
    dir_.Write(fs::relative(data / "cntfile", dir_.Path()).string(), CounterFileWith(41));
    const FileState planted = StateOf(lock_file);

    ErrorCapture errors;
    {
      TExclusiveLock lock;
      EXPECT_FALSE(lock.IsOpen()) << c.name;
      EXPECT_EQ(UpdateCounter(lock, true, kSlot), "000000000") << c.name;
    }
    const std::vector<std::string> lines = errors.Taken();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("lock " + lock_file.string() + ": " + c.reported), std::string::npos)
        << c.name << ": " << lines[0];
    EXPECT_EQ(SlotValue(data / "cntfile"), 41) << c.name;
    EXPECT_EQ(StateOf(lock_file), planted) << c.name;
  }
}

// Root makes the lock in a directory of another user: the file is that
// user's from the start, so root and the owner share it and exclude each
// other, whoever made it. Every process opens the lock itself (none
// inherits a mapping).
TEST_F(LockTrustTest, LockMadeByRootBelongsToTheDirectorysOwner) {
  const User user = *user_;
  for (const bool root_makes : {true, false}) {
    const fs::path data = DataDir(root_makes ? "by-root" : "by-owner", user);
    const fs::path lock_file = data / kExclusiveLockName;
    ForkedChild maker([&](const ChildChannel&) {
      if (!root_makes && !Become(user)) return 1;
      return TExclusiveLock().IsOpen() ? 0 : 2;
    });
    ASSERT_EQ(maker.Wait(), 0);
    struct stat info {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user.uid) << root_makes;
    EXPECT_EQ(info.st_gid, user.gid) << root_makes;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << root_makes;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{kExclusiveLockName}) << root_makes;

    ForkedChild holder([&](const ChildChannel& channel) {
      if (!Become(user)) return 1;
      channel.TellParent();
      channel.WaitForParent();
      TExclusiveLock lock;
      if (!lock.Lock()) return 2;
      channel.TellParent();
      channel.WaitForParent();
      return 0;
    });
    ForkedChild waiter([&](const ChildChannel& channel) {
      if (!Become(user)) return 1;
      channel.TellParent();
      channel.WaitForParent();
      TExclusiveLock other(kExclusiveLockName, kShortWaitMs);
      return other.IsOpen() && !other.Lock() ? 0 : 2;
    });
    ASSERT_TRUE(holder.WaitForChild());
    ASSERT_TRUE(waiter.WaitForChild());

    // The owner's process holds it: root waits out its limit.
    holder.TellChild();
    ASSERT_TRUE(holder.WaitForChild());
    ErrorCapture errors;
    TExclusiveLock lock(kExclusiveLockName, kShortWaitMs);
    EXPECT_TRUE(lock.IsOpen()) << root_makes;
    EXPECT_FALSE(lock.Lock()) << root_makes;
    EXPECT_EQ(errors.Count("not obtained"), 1u) << root_makes;
    holder.TellChild();
    EXPECT_EQ(holder.Wait(), 0);

    // And root holds it against the owner.
    EXPECT_TRUE(lock.Lock()) << root_makes;
    waiter.TellChild();
    EXPECT_EQ(waiter.Wait(), 0) << root_makes;
  }
}

// Processes of root and of the directory's owner count on one directory at
// once: no count is lost, whoever made the lock.
TEST_F(LockTrustTest, RootAndTheOwnerCountExactlyOnOneDirectory) {
  constexpr int kProcesses = 8;
  constexpr int kUpdates = 300;
  const User user = *user_;
  enum class Maker { kRoot, kOwner, kRace };
  for (const Maker maker : {Maker::kRoot, Maker::kOwner, Maker::kRace}) {
    const int round = static_cast<int>(maker);
    const fs::path data = DataDir(("shared" + std::to_string(round)).c_str(), user);
    // The counter file is the owner's, as its server would have made it.
    dir_.Write(fs::relative(data / "cntfile", dir_.Path()).string(), CounterFileWith(0));
    ASSERT_EQ(::chown((data / "cntfile").c_str(), user.uid, user.gid), 0);
    if (maker != Maker::kRace) {
      ForkedChild first([&](const ChildChannel&) {
        if (maker == Maker::kOwner && !Become(user)) return 1;
        return TExclusiveLock().IsOpen() ? 0 : 2;
      });
      ASSERT_EQ(first.Wait(), 0) << round;
    }

    const std::vector<int> codes = RunChildrenAtOnce(kProcesses, [&](int index) {
      if (index % 2 == 1 && !Become(user)) return 1;
      std::int32_t last = 0;
      for (int i = 0; i < kUpdates; ++i) {
        TExclusiveLock lock;
        const std::int32_t value = std::stoi(UpdateCounter(lock, true, kSlot));
        if (value <= last) return 2;  // zero, or gone back
        last = value;
      }
      return 0;
    });
    EXPECT_EQ(codes, std::vector<int>(kProcesses, 0)) << round;
    EXPECT_EQ(SlotValue(data / "cntfile"), kProcesses * kUpdates) << round;
    struct stat info {};
    ASSERT_EQ(::stat((data / kExclusiveLockName).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user.uid) << round;
  }
}

}  // namespace
}  // namespace tolvexap
