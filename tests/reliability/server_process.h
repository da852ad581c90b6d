// A real tolvexap-server process for reliability tests: started on a free
// loopback port with its standard output and error in files, optionally as
// another user, always stopped by its owner.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvexap::reliability {

struct RunAs {
  uid_t uid;
  gid_t gid;
};

// Seconds a test runs: its short default, or TOLVEXAP_SOAK_SECONDS.
inline double SoakSeconds(double short_default) {
  const char* soak = std::getenv("TOLVEXAP_SOAK_SECONDS");
  if (soak == nullptr || *soak == '\0') return short_default;
  const double seconds = std::atof(soak);
  return seconds > 0 ? seconds : short_default;
}

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ServerProcess {
 public:
  // REQUIRES: log_dir exists; the server's stdout and stderr go to files
  // there, appended across restarts.
  ServerProcess(std::string binary, std::filesystem::path log_dir, std::vector<std::string> args,
                std::optional<RunAs> run_as = std::nullopt)
      : binary_(std::move(binary)), log_dir_(std::move(log_dir)), args_(std::move(args)), run_as_(run_as) {}
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server and waits for its "http://HOST:PORT" line. Throws when
  // it exits or prints nothing within the bound.
  void Start() {
    const std::size_t seen = ReadWholeFile(StdoutPath()).size();
    const int out = ::open(StdoutPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int err = ::open(StderrPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) throw std::runtime_error("cannot open the server's output files");
    std::vector<std::string> argv_strings{binary_};
    argv_strings.insert(argv_strings.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Dies with the test, whatever happens to it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (run_as_) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(run_as_->gid) != 0 || ::setuid(run_as_->uid) != 0) ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadWholeFile(StdoutPath()).substr(seen);
      const std::size_t at = text.find("http://");
      const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
      if (end != std::string::npos) {
        const std::size_t colon = text.rfind(':', end);
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, end - colon - 1)));
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("server exited at start; stderr: " + Stderr());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Kill();
    throw std::runtime_error("server printed no address; stderr: " + Stderr());
  }

  // SIGKILL and reap: the crash a test inflicts.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // SIGTERM (requests in flight finish), SIGKILL after a bound. Returns the
  // exit status, or -1 when it had to be killed.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Kill();
    return -1;
  }

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  std::uint16_t Port() const { return port_; }
  std::string Stderr() const { return ReadWholeFile(StderrPath()); }
  std::filesystem::path StderrPath() const { return log_dir_ / "server.stderr"; }
  std::filesystem::path StdoutPath() const { return log_dir_ / "server.stdout"; }

  // Resident set size in KiB from /proc, 0 when unreadable.
  long VmRssKb() const {
    if (pid_ <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

 private:
  std::string binary_;
  std::filesystem::path log_dir_;
  std::vector<std::string> args_;
  std::optional<RunAs> run_as_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tolvexap::reliability
