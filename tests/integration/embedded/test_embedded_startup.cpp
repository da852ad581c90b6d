// tolvexap-server's start-up: a data directory that cannot serve is refused
// with one line that says why and an exit status of its own, before anything
// is written; a missing beacon is a warning; every line on standard error
// carries the local time and a level; the command line's usual slips are
// told what to type.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_fixture.h"

namespace tolvexap::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// How a run that was expected to end by itself ended.
struct Ending {
  int status = -1;  // the wait status; -1: still running after the wait, then stopped
  std::string out;
  std::string err;
};

Ending RunUntilItEnds(const std::vector<std::string>& args, ServerProcessOptions options = {}) {
  options.wait_until_ready = false;
  ServerProcess process(ServerBinary(), args, options);
  const std::optional<int> status = process.WaitExit(30s);
  return {status.value_or(-1), process.Stdout(), process.Stderr()};
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Each line: "2026-12-18T22:05:01.123+01:00 error tolvexap: ...", the
// offset as given, else any.
::testing::AssertionResult EveryLineStamped(const std::string& err, const std::string& offset = "") {
  static const std::regex kStamped(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d) (error|warning) tolvexap: \S.*$)");
  if (err.empty() || err.back() != '\n') return ::testing::AssertionFailure() << "not whole lines: " << err;
  for (const std::string& line : LinesOf(err)) {
    std::smatch match;
    if (!std::regex_match(line, match, kStamped)) {
      return ::testing::AssertionFailure() << "no time stamp and level: \"" << line << "\"";
    }
    if (!offset.empty() && match[1].str() != offset) {
      return ::testing::AssertionFailure() << "offset " << match[1].str() << ", not " << offset << ": " << line;
    }
  }
  return ::testing::AssertionSuccess();
}

// The names in a directory, sorted; one entry naming what is there instead
// when it is not a directory.
std::vector<std::string> Listing(const fs::path& dir) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(dir, error);
  if (!fs::exists(status)) return {"<nothing>"};
  if (!fs::is_directory(status)) return {"<not a directory>"};
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Replaced(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size())) {
    text.replace(at, 5, dir);
  }
  return text;
}

class EmbeddedStartupTest : public ServerTest {};

// Who a case's server runs as.
enum class Runs {
  kAsThisUser,
  kAsRootOnly,  // its set-up needs root
  kAsNobody,    // root starts it as nobody
};

TEST_F(EmbeddedStartupTest, UnusableDataDirectoryIsRefusedChangingNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    int status;
    std::string said;  // the one line's text after the level, {dir} for the directory
    Runs runs = Runs::kAsThisUser;
    bool from_environment = false;
  };
  const auto make_dir = [](const fs::path& dir) { fs::create_directory(dir); };
  const auto own_file = [](const fs::path& path, std::size_t size, uid_t owner) {
    std::ofstream(path, std::ios::binary) << std::string(size, '\0');
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    if (::chown(path.c_str(), owner, owner == 0 ? 0 : kNogroup) != 0) throw std::runtime_error("chown failed");
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, 66,
       "data directory {dir}: No such file or directory; not starting: create it (the server never does), owned by "
       "the server's user"},
      {"missing, named by the environment", [](const fs::path&) {}, 66,
       "data directory {dir}: No such file or directory; not starting", Runs::kAsThisUser, true},
      {"a regular file", [](const fs::path& dir) { std::ofstream(dir) << "x"; }, 66,
       "data directory {dir}: not a directory; not starting"},
      {"lock file a directory",
       [&](const fs::path& dir) {
         make_dir(dir);
         fs::create_directory(dir / "TExclusiveLockMutex");
       },
       73,
       "lock {dir}/TExclusiveLockMutex: refused: not a regular file; not starting: while nothing counts in this "
       "directory it may be removed, and the next start makes it"},
      {"lock file a symbolic link",
       [&](const fs::path& dir) {
         make_dir(dir);
         fs::create_symlink("elsewhere", dir / "TExclusiveLockMutex");
       },
       73, "lock {dir}/TExclusiveLockMutex: refused: a symbolic link; not starting"},
      {"lock file of another size",
       [&](const fs::path& dir) {
         make_dir(dir);
         own_file(dir / "TExclusiveLockMutex", 10, ::geteuid());
       },
       73, "lock {dir}/TExclusiveLockMutex: refused: 10 bytes, not 4096; not starting"},
      {"lock file of another user",
       [&](const fs::path& dir) {
         make_dir(dir);
         own_file(dir / "TExclusiveLockMutex", 4096, kNobody);
       },
       73, "lock {dir}/TExclusiveLockMutex: refused: owned by uid 65534, not by the data directory's owner (uid 0)",
       Runs::kAsRootOnly},
      {"not writable by the server's user", make_dir, 77,
       "data directory {dir}: not readable, writable and searchable by uid 65534: Permission denied; not starting: "
       "it must be writable by the server's user",
       Runs::kAsNobody},
      {"the user's own, read-only",
       [&](const fs::path& dir) {
         make_dir(dir);
         if (::chown(dir.c_str(), kNobody, kNogroup) != 0) throw std::runtime_error("chown failed");
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       },
       77, "data directory {dir}: not readable, writable and searchable by uid 65534: Permission denied",
       Runs::kAsNobody},
  };
  const bool root = ::geteuid() == 0;
  // nobody must reach the cases' directories inside the test's own.
  if (root) fs::permissions(data_.Path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runs != Runs::kAsThisUser && !root) {
      std::printf("skipped, needs root: %s\n", c.name);
      continue;
    }
    const fs::path dir = data_.Path() / ("case" + std::to_string(index++));
    c.prepare(dir);
    const std::vector<std::string> before = Listing(dir);

    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    ServerProcessOptions options;
    if (c.from_environment) {
      options.set_env = {{"TOLVEXAP_DATA_DIR", dir.string()}};
    } else {
      args.insert(args.end(), {"--data-dir", dir.string()});
    }
    if (c.runs == Runs::kAsNobody) options.run_as = RunAs{kNobody, kNogroup};
    const Ending ending = RunUntilItEnds(args, options);

    ASSERT_TRUE(WIFEXITED(ending.status)) << DescribeWaitStatus(ending.status) << "\n" << ending.err;
    EXPECT_EQ(WEXITSTATUS(ending.status), c.status) << ending.err;
    EXPECT_EQ(ending.out, "");
    // One line, stamped, an error, with the reason, said once
    EXPECT_TRUE(EveryLineStamped(ending.err));
    EXPECT_EQ(LinesOf(ending.err).size(), 1u) << ending.err;
    EXPECT_NE(ending.err.find(" error tolvexap: " + Replaced(c.said, dir.string())), std::string::npos) << ending.err;
    EXPECT_EQ(Listing(dir), before) << "a refused start changed the directory";
  }
}

TEST_F(EmbeddedStartupTest, MissingBeaconIsAWarningAndTheLockIsMadeAtStart) {
  const fs::path lock = data_.File("TExclusiveLockMutex");
  ServerProcessOptions options;
  options.set_env = {{"TZ", "XST-5:30"}};
  StartServer({}, options);
  // Before any request: the lock made, nothing else
  EXPECT_EQ(Listing(data_.Path()), (std::vector<std::string>{"TExclusiveLockMutex"}));
  EXPECT_EQ(fs::file_size(lock), 4096u);
  const std::string warning = " warning tolvexap: beacon image " + data_.File("dummy.png").string() +
                              ": No such file or directory; /dmy answers the 500 page until it is there\n";
  EXPECT_TRUE(server_->WaitForStderr(warning)) << server_->Stderr();

  // Running, the missing beacon is an error page and an error line
  EXPECT_EQ(Get("/dmy?1").status, 500);
  EXPECT_TRUE(server_->WaitForStderr(" error tolvexap: beacon: Cannot open file")) << server_->Stderr();
  EXPECT_EQ(Get("/text?1").status, 200);
  EXPECT_TRUE(StopServer());
  EXPECT_EQ(LinesOf(server_->Stderr()).size(), 2u) << server_->Stderr();
  EXPECT_TRUE(EveryLineStamped(server_->Stderr(), "+05:30"));

  // With the beacon in place, a start says nothing
  InstallBeacon();
  StartServer();
  EXPECT_EQ(Get("/dmy?1").status, 200);
  EXPECT_TRUE(StopServer());
  EXPECT_EQ(server_->Stderr(), "");
}

TEST_F(EmbeddedStartupTest, UsageSlipsAreToldWhatToType) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"--port", "9000"}, "there is no --port: give the address with the port, as in --listen 127.0.0.1:9000"},
      {{"--port=8081"}, "as in --listen 127.0.0.1:8081"},
      {{"--port"}, "as in --listen 127.0.0.1:9000"},
      {{"--listen", "9000"}, "--listen: a port alone is not enough: give the address too, as in --listen 127.0.0.1:9000"},
      {{"--listen", "localhost"}, "--listen: expected HOST:PORT, as in --listen 127.0.0.1:9000"},
      {{"--no-such-option"}, "The following argument was not expected: --no-such-option"},
  };
  ServerProcessOptions options;
  options.set_env = {{"TZ", "XST+3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--data-dir", data_.Path().string()});
    const Ending ending = RunUntilItEnds(args, options);
    ASSERT_TRUE(WIFEXITED(ending.status)) << DescribeWaitStatus(ending.status) << "\n" << ending.err;
    EXPECT_EQ(WEXITSTATUS(ending.status), 2) << ending.err;
    EXPECT_EQ(ending.out, "");
    EXPECT_TRUE(EveryLineStamped(ending.err, "-03:00"));
    EXPECT_NE(ending.err.find(" error tolvexap: "), std::string::npos) << ending.err;
    EXPECT_NE(ending.err.find(c.said), std::string::npos) << ending.err;
  }
  EXPECT_EQ(Listing(data_.Path()), std::vector<std::string>{}) << "a usage error touched the data directory";
}

TEST_F(EmbeddedStartupTest, AStoreThatCannotBeUsedIsRefusedSayingWhyAndNeverThePassword) {
  const fs::path password_file = data_.Path().parent_path() / "store-password";
  std::ofstream(password_file) << "pw-in-file-42\n";
  std::ofstream(password_file.string() + ".empty") << "";
  std::ofstream(password_file.string() + ".two") << "pw-in-file-42\nsecond\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string said;  // a part of the one line
    int status = 2;    // a bad setting; 66 for a password file not there to read
  };
  const Case cases[] = {
      {"unknown scheme", {"--store", "memcached://127.0.0.1:11211"}, {}, "unknown scheme \"memcached\""},
      {"bad port", {"--store", "redis://127.0.0.1:99999"}, {}, "port"},
      {"password in the URL", {"--store", "redis://user:pw-in-url-42@127.0.0.1:6390"}, {}, "password"},
      {"unknown option", {"--store", "redis://127.0.0.1:6390?colour=red"}, {}, "colour"},
      {"from the environment", {}, {{"TOLVEXAP_STORE", "redis://127.0.0.1:6390/x"}}, "database \"x\""},
      {"the command line wins", {"--store", "nosuch:"}, {{"TOLVEXAP_STORE", "file:"}}, "unknown scheme \"nosuch\""},
      {"password file missing",
       {"--store", "redis://127.0.0.1:6390", "--store-password-file", "/nonexistent/pw"},
       {},
       "/nonexistent/pw",
       66},
      {"password file empty",
       {"--store", "redis://127.0.0.1:6390", "--store-password-file", password_file.string() + ".empty"},
       {},
       "empty"},
      {"password file of two lines",
       {"--store", "redis://127.0.0.1:6390", "--store-password-file", password_file.string() + ".two"},
       {},
       "more than one line"},
      {"a directory for the file store", {"--store", "file:/tmp"}, {}, "--data-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcessOptions options;
    options.set_env = c.env;
    options.set_env.emplace_back("TOLVEXAP_STORE_PASSWORD_FILE", password_file.string());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--data-dir", data_.Path().string()});
    const Ending ending = RunUntilItEnds(args, options);
    ASSERT_TRUE(WIFEXITED(ending.status)) << DescribeWaitStatus(ending.status) << "\n" << ending.err;
    EXPECT_EQ(WEXITSTATUS(ending.status), c.status) << ending.err;
    EXPECT_EQ(ending.out, "");
    EXPECT_TRUE(EveryLineStamped(ending.err));
    EXPECT_EQ(LinesOf(ending.err).size(), 1u) << ending.err;
    EXPECT_NE(ending.err.find(c.said), std::string::npos) << ending.err;
    EXPECT_NE(ending.err.find("not starting"), std::string::npos) << ending.err;
    for (const char* secret : {"pw-in-url-42", "pw-in-file-42"}) {
      EXPECT_EQ(ending.err.find(secret), std::string::npos) << "a password was printed: " << ending.err;
    }
  }
  EXPECT_EQ(Listing(data_.Path()), std::vector<std::string>{}) << "a refused start touched the data directory";
}

TEST_F(EmbeddedStartupTest, AnAddressInUseEndsWithStatus69) {
  InstallBeacon();
  StartServer();
  const std::string listen = "127.0.0.1:" + std::to_string(Port());
  const Ending ending = RunUntilItEnds({"--listen", listen, "--data-dir", data_.Path().string()});
  ASSERT_TRUE(WIFEXITED(ending.status)) << DescribeWaitStatus(ending.status) << "\n" << ending.err;
  EXPECT_EQ(WEXITSTATUS(ending.status), 69) << ending.err;
  EXPECT_TRUE(EveryLineStamped(ending.err));
  EXPECT_NE(ending.err.find(" error tolvexap: cannot serve on " + listen + ": "), std::string::npos) << ending.err;
  // The first one serves on
  EXPECT_EQ(Get("/text").status, 200);

  // The figures' address in use is told as such, not as the counter's.
  const std::string metrics = "127.0.0.1:" + std::to_string(Port());
  const Ending busy = RunUntilItEnds(
      {"--listen", "127.0.0.1:0", "--metrics-listen", metrics, "--data-dir", data_.Path().string()});
  ASSERT_TRUE(WIFEXITED(busy.status)) << DescribeWaitStatus(busy.status) << "\n" << busy.err;
  EXPECT_EQ(WEXITSTATUS(busy.status), 69) << busy.err;
  EXPECT_NE(busy.err.find(" error tolvexap: cannot serve the figures on --metrics-listen " + metrics + ": "),
            std::string::npos)
      << busy.err;
  EXPECT_EQ(busy.err.find("cannot serve on "), std::string::npos) << busy.err;
}

// What a supervisor reads first is the counter's URL, the figures' after it.
TEST_F(EmbeddedStartupTest, TheFirstLinePrintedIsTheCountersUrl) {
  InstallBeacon();
  StartServer({"--metrics-listen", "127.0.0.1:0"});
  const std::vector<std::string> lines = LinesOf(server_->Stdout());
  ASSERT_EQ(lines.size(), 2u) << server_->Stdout();
  EXPECT_EQ(lines[0], "tolvexap-server listening on " + server_->Url());
  EXPECT_EQ(lines[1].rfind("tolvexap-server metrics on http://127.0.0.1:", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace tolvexap::testing
