// A server process for black-box tests: started with its arguments, ready
// once it prints its URL (or once its port takes connections), and always
// stopped and reaped by its owner, even when a test fails half-way.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tolvexap::testing {

// An unprivileged user to run the server as (from a root test process).
struct RunAs {
  uid_t uid;
  gid_t gid;
};

struct ServerProcessOptions {
  std::vector<std::pair<std::string, std::string>> set_env;  // added or replaced
  std::vector<std::string> unset_env;                         // removed
  // 0: ready when standard output has a line with "http://HOST:PORT". Else
  // ready when 127.0.0.1 takes connections on this port (for a server that
  // prints nothing, such as httpd).
  std::uint16_t ready_port = 0;
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(20);
  std::optional<RunAs> run_as;  // none: as this process's user
};

class ServerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts binary with args and waits until it is ready; throws (with what
  // it wrote to standard error) when it exits first or the wait runs out.
  // The process is killed if the thread that made it ends first, so make it
  // on the test's own thread.
  ServerProcess(const std::string& binary, const std::vector<std::string>& args, ServerProcessOptions options = {})
      : options_(std::move(options)), binary_(binary), args_(args) {
    stdout_fd_ = MakeCaptureFile();
    stderr_fd_ = MakeCaptureFile();
    try {
      Launch();
    } catch (...) {
      CloseCaptures();
      throw;
    }
  }
  ~ServerProcess() {
    Stop();
    CloseCaptures();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Url() const { return url_; }  // "http://HOST:PORT"
  std::uint16_t Port() const { return port_; }
  bool Running() const { return pid_ > 0; }

  // Everything written since the start, restarts included.
  std::string Stdout() const { return ReadCapture(stdout_fd_); }
  std::string Stderr() const { return ReadCapture(stderr_fd_); }

  // Starts the same binary and arguments again, SIGKILLing the running one
  // first (the crash a test inflicts), and waits until it is ready, perhaps
  // on a new port; throws as the constructor does.
  void Restart() {
    Kill();
    Launch();
  }

  // Resident set size in KiB, 0 when unknown.
  long VmRssKb() const {
    if (pid_ <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

  // Waits (bounded) until standard error holds text; true when it does.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Sends signal and waits for the exit, killing it after the stop timeout.
  // Returns the wait status, or nullopt when it had to be killed (or was
  // already gone).
  std::optional<int> Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, signal);
    if (std::optional<int> status = WaitExit(options_.stop_timeout)) return status;
    Kill();
    return std::nullopt;
  }

  // Sends a signal and returns at once.
  void Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // The wait status once it has exited within the wait, else nullopt.
  std::optional<int> WaitExit(std::chrono::milliseconds wait) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + wait;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        pid_ = -1;
        return status;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Output goes to unlinked temp files: never a full pipe, readable any time.
  static int MakeCaptureFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvexap-output-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp failed");
    ::unlink(pattern.c_str());
    return fd;
  }

  static std::string ReadCapture(int fd) {
    std::string text;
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
    stdout_fd_ = stderr_fd_ = -1;
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      bool dropped = false;
      for (const std::string& unset : options_.unset_env) dropped = dropped || name == unset;
      for (const auto& set : options_.set_env) dropped = dropped || name == set.first;
      if (!dropped) entries.emplace_back(text);
    }
    for (const auto& [name, value] : options_.set_env) entries.push_back(name + "=" + value);
    return entries;
  }

  // Spawns and waits until ready; kills what it spawned when that fails.
  void Launch() {
    ready_from_ = ReadCapture(stdout_fd_).size();
    Spawn();
    try {
      WaitUntilReady();
    } catch (...) {
      Kill();
      throw;
    }
  }

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  void Spawn() {
    std::vector<std::string> argv_text{binary_};
    argv_text.insert(argv_text.end(), args_.begin(), args_.end());
    std::vector<std::string> env_text = Environment();
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
      if (null > STDIN_FILENO) ::close(null);
      ::dup2(stdout_fd_, STDOUT_FILENO);
      ::dup2(stderr_fd_, STDERR_FILENO);
      if (const std::optional<RunAs>& user = options_.run_as) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    pid_ = child;
  }

  void WaitUntilReady() {
    const auto deadline = Clock::now() + options_.ready_timeout;
    for (;;) {
      if (options_.ready_port != 0 ? PortTakesConnections(options_.ready_port) : FindUrl()) return;
      if (WaitExit(std::chrono::milliseconds(0))) {
        throw std::runtime_error("the server exited before it was ready; its standard error:\n" + Stderr());
      }
      if (Clock::now() >= deadline) {
        throw std::runtime_error("the server was not ready in time; its standard error:\n" + Stderr());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The ready line of the current run: one printed after its start.
  bool FindUrl() {
    const std::string text = Stdout().substr(ready_from_);
    const std::size_t at = text.find("http://");
    if (at == std::string::npos) return false;
    const std::size_t end = text.find_first_of(" \t\r\n", at);
    if (end == std::string::npos) return false;  // the line is not complete yet
    url_ = text.substr(at, end - at);
    const std::size_t colon = url_.rfind(':');
    const int port = std::atoi(url_.c_str() + colon + 1);
    if (colon == std::string::npos || colon < 7 || port <= 0 || port > 65535) {
      throw std::runtime_error("no port in the ready line: " + url_);
    }
    port_ = static_cast<std::uint16_t>(port);
    return true;
  }

  bool PortTakesConnections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) {
      port_ = port;
      url_ = "http://127.0.0.1:" + std::to_string(port);
    }
    return connected;
  }

  ServerProcessOptions options_;
  std::string binary_;
  std::vector<std::string> args_;
  std::size_t ready_from_ = 0;  // where the current run's output begins
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  pid_t pid_ = -1;
  std::string url_;
  std::uint16_t port_ = 0;
};

}  // namespace tolvexap::testing
