// tolvexap-server under a service manager: the readiness datagrams on
// NOTIFY_SOCKET, and options read from a configuration file.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/server_fixture.h"

namespace tolvexap::testing {
namespace {

using namespace std::chrono_literals;

// A unix datagram socket standing in for the service manager's: bound to a
// path in a directory of its own, or to an abstract name ("@...").
class NotifyReceiver {
 public:
  explicit NotifyReceiver(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static int serial = 0;
    if (abstract) {
      name_ = "@tolvexap-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    } else {
      name_ = (directory_.Path() / "notify").string();
    }
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (abstract) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind " + name_ + ": " + std::strerror(errno));
    }
  }
  ~NotifyReceiver() { ::close(fd_); }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  // What NOTIFY_SOCKET holds for the server.
  const std::string& Name() const { return name_; }

  // The next datagram, or nullopt when none comes within wait.
  std::optional<std::string> Receive(std::chrono::milliseconds wait = 10s) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  TempDataDir directory_;  // holds the path socket; unused for an abstract name
  std::string name_;
  int fd_ = -1;
};

class EmbeddedServiceTest : public ServerTest {
 protected:
  // A configuration file in its own directory, outside the data directory.
  std::string WriteConfig(const std::string& text) {
    const std::string path = (config_dir_.Path() / ("server" + std::to_string(++configs_) + ".conf")).string();
    std::ofstream(path) << text;
    return path;
  }

  // Runs the server on this configuration expecting it to refuse to start;
  // returns its standard error.
  std::string RefusedStart(const std::vector<std::string>& args) {
    try {
      ServerProcess process(ServerBinary(), args, ServerProcessOptions{{}, 10s, 10s, std::nullopt});
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    ADD_FAILURE() << "the server started with these options";
    return {};
  }

  TempDataDir config_dir_;
  int configs_ = 0;
};

TEST_F(EmbeddedServiceTest, ReadyOnceListeningAndStoppingOnTheStopSignal) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket name" : "socket path");
    const NotifyReceiver receiver(abstract);
    ServerProcessOptions options;
    options.set_env = {{"NOTIFY_SOCKET", receiver.Name()}};
    StartServer({}, options);

    // Ready names the bound address, so it was sent after the bind; the
    // port answers at once
    const std::optional<std::string> ready = receiver.Receive();
    ASSERT_TRUE(ready.has_value()) << server_->Stderr();
    EXPECT_EQ(*ready, "READY=1\nSTATUS=listening on " + server_->Url());
    EXPECT_EQ(Get("/text").status, 200);
    EXPECT_FALSE(receiver.Receive(100ms).has_value()) << "one datagram while it serves";

    server_->Signal(SIGTERM);
    EXPECT_EQ(receiver.Receive(), std::optional<std::string>("STOPPING=1"));
    EXPECT_TRUE(StopServer());
    EXPECT_EQ(server_->Stderr().find("NOTIFY_SOCKET"), std::string::npos) << server_->Stderr();
  }
}

TEST_F(EmbeddedServiceTest, ANotifySocketThatCannotBeReachedIsReportedAndTheServerServes) {
  const std::string missing = (config_dir_.Path() / "no-such-socket").string();
  for (const std::string& name : {missing, std::string("relative/socket"), "/" + std::string(200, 'x')}) {
    SCOPED_TRACE(name.substr(0, 40));
    ServerProcessOptions options;
    options.set_env = {{"NOTIFY_SOCKET", name}};
    StartServer({}, options);
    EXPECT_TRUE(server_->WaitForStderr("NOTIFY_SOCKET " + name + ": ")) << server_->Stderr();
    EXPECT_EQ(Get("/text").status, 200);
    EXPECT_TRUE(StopServer());
  }
}

TEST_F(EmbeddedServiceTest, OptionsComeFromTheConfigurationFileAndTheCommandLineWins) {
  ZeroCounterFile();
  const std::string config = WriteConfig(
      "# the service's options\n"
      "listen = \"127.0.0.1:0\"\n"
      "data-dir = " + data_.Path().string() + "\n"
      "location = /from-file\n"
      "threads = 2\n"
      "max-connections = 50\n");

  StartServerWith({"--config", config});
  EXPECT_EQ(Get("/from-file/text?3").body, "000000001");
  EXPECT_EQ(Get("/text?3").status, 404);

  StartServerWith({"--config", config, "--location", "/from-line"});
  EXPECT_EQ(Get("/from-line/text?3").body, "000000002");
  EXPECT_EQ(Get("/from-file/text?3").status, 404);
  EXPECT_EQ(Slots()[3], 2);
}

// Each refusal names the file and the line, and never shows a line's text:
// a mistyped --config may name a file that should not be shown.
TEST_F(EmbeddedServiceTest, BadConfigurationFilesAreRefusedWithTheReason) {
  struct Case {
    std::string text;
    const char* reason;        // after "config PATH"
    const char* never = "";    // must not be in the message
  };
  const Case cases[] = {
      {"listen = 127.0.0.1:0\nlisen = 127.0.0.1:9\n", ", line 2: unknown key \"lisen\""},
      {"threads = 0\n", ", line 1: --threads: Value 0 not in range"},
      {"# port\n\nlisten = 8080\n", ", line 3: --listen: a port alone is not enough"},
      {"help = true\n", ", line 1: help cannot be set in a configuration file"},
      {"port = 8080\n", ", line 1: there is no port: give the address with the port, as in listen = 127.0.0.1:8080"},
      {"listen = \"127.0.0.1:0\n", ", line 1: listen: a quote that is not closed"},
      {"location = /a\"b\n", ", line 1: location: a quote inside a word"},
      {"[server]\nlisten = 127.0.0.1:0\n", ", line 1: a section heading"},
      {"root:$y$j9T$secret-hash:19000:0:99999:7:::\n", ", line 1: not a KEY = VALUE line", "secret-hash"},
      {"Secret Words = hidden-value\n", ", line 1: not a KEY = VALUE line", "hidden-value"},
      {"listen = 127.0.0.1:0\ncors-origin = \"http://a.example/x\"\n", ", line 2: --cors-origin: "},
      {std::string(16 * 1024 + 1, '#'), ": larger than 16 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const std::string path = WriteConfig(c.text);
    const std::string refused = RefusedStart({"--config", path, "--data-dir", data_.Path().string()});
    EXPECT_NE(refused.find("config " + path + c.reason), std::string::npos) << refused;
    if (*c.never != '\0') {
      EXPECT_EQ(refused.find(c.never), std::string::npos) << refused;
    }
  }
  // What is no regular file is refused before anything reads it: a device
  // would be read without end, a FIFO would hold the start.
  const std::string fifo = (config_dir_.Path() / "fifo.conf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string absent = (config_dir_.Path() / "absent.conf").string();
  const std::pair<std::string, std::string> files[] = {
      {"/dev/zero", ": not a regular file"}, {fifo, ": not a regular file"}, {absent, ": missing"}};
  for (const auto& [path, reason] : files) {
    const std::string refused = RefusedStart({"--config", path, "--data-dir", data_.Path().string()});
    EXPECT_NE(refused.find("config " + path + reason), std::string::npos) << refused;
  }
  // The command line's own value is not the file's.
  const std::string refused = RefusedStart({"--config", WriteConfig("threads = 2\n"), "--threads", "0", "--data-dir",
                                            data_.Path().string()});
  EXPECT_NE(refused.find("error tolvexap: --threads: Value 0"), std::string::npos) << refused;
  EXPECT_FALSE(std::filesystem::exists(data_.File("cntfile")));
}

TEST_F(EmbeddedServiceTest, QuotedConfigurationValuesKeepTheirBlanksAndListsTakeSeveralWords) {
  ZeroCounterFile();
  std::filesystem::create_directory(data_.Path() / "with blank");
  const std::string config = WriteConfig(
      "; the service's options\n"
      "listen = '127.0.0.1:0'\n"
      "data-dir = \"" + (data_.Path() / "with blank").string() + "\"\n"
      "cors-origin = \"http://a.example\" 'http://b.example:8000'\n");
  std::filesystem::copy_file(data_.File("cntfile"), data_.Path() / "with blank" / "cntfile");
  StartServerWith({"--config", config});
  EXPECT_EQ(Get("/text?4").body, "000000001");
  EXPECT_TRUE(std::filesystem::exists(data_.Path() / "with blank" / "cntfile"));
  const HttpResponse b = Get("/text?4", {{"Origin", "http://b.example:8000"}});
  EXPECT_EQ(b.Header("Access-Control-Allow-Origin"), "http://b.example:8000");
}

// Whatever options the server has, each may be set in the file: a key it
// does not know is refused as a parse error, a known one with a bad value
// for another reason, and a known one with a value it takes starts it.
TEST_F(EmbeddedServiceTest, EveryCommandLineOptionHasAKey) {
  std::unique_ptr<FILE, int (*)(FILE*)> help(::popen((ServerBinary() + " --help").c_str(), "r"), ::pclose);
  ASSERT_NE(help, nullptr);
  std::string text;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, help.get())) text.append(buffer, got);

  std::vector<std::string> names;
  const std::regex option(R"(\n\s+(?:-\w,)?--([a-z][a-z0-9-]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    const std::string name = (*it)[1];
    if (name != "help" && name != "version" && name != "config") names.push_back(name);
  }
  ASSERT_GE(names.size(), 9u) << text;

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string config = WriteConfig(name + " = \"x\"\n");
    try {
      ServerProcess process(ServerBinary(), {"--config", config, "--listen", "127.0.0.1:0", "--data-dir",
                                             data_.Path().string()},
                            ServerProcessOptions{{}, 10s, 10s, std::nullopt});
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.find("not able to parse"), std::string::npos) << message;
      EXPECT_EQ(message.find("not allowed in a configuration file"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace tolvexap::testing
