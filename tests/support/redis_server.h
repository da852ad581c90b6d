// A redis-server of a test's own: started on a free loopback port (and a
// Unix socket) over a temporary directory, with an append-only file and no
// snapshots, ready once it answers PING, and always stopped and reaped by its
// owner. It can be paused (SIGSTOP), killed (SIGKILL) and started again on the
// same directory and port, and asked commands through hiredis.
#pragma once

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace tolvexap::testing {

// A reply copied out of hiredis.
struct RedisValue {
  enum class Kind { kString, kStatus, kError, kInteger, kNil, kArray };
  Kind kind = Kind::kNil;
  std::string text;  // string, status, error
  long long integer = 0;
  std::vector<RedisValue> elements;

  bool IsError() const { return kind == Kind::kError; }
  bool IsNil() const { return kind == Kind::kNil; }
};

struct RedisServerOptions {
  std::optional<std::string> password;      // requirepass
  std::optional<std::uint16_t> replica_of;  // a loopback port
  std::vector<std::string> extra;           // more "--name value" arguments
};

class RedisServer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RedisServer(RedisServerOptions options = {}) : options_(std::move(options)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvexap-redis-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    password_ = options_.password;
    // Another process may take the port between its choice and the start.
    for (int attempt = 0;; ++attempt) {
      port_ = FreeLoopbackPort();
      try {
        Start();
        return;
      } catch (const std::exception&) {
        if (attempt >= 4) {
          Cleanup();
          throw;
        }
      }
    }
  }
  ~RedisServer() { Cleanup(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  std::string SocketPath() const { return (dir_ / "redis.sock").string(); }
  bool Running() const { return process_ != nullptr; }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  // "redis://127.0.0.1:PORT/DB?prefix=PREFIX" and more options.
  std::string Address(std::string_view prefix, std::string_view more = "", int db = 0) const {
    std::string address =
        "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db) + "?prefix=" + std::string(prefix);
    if (!more.empty()) address += "&" + std::string(more);
    return address;
  }

  // Starts it on its directory and port and waits until it answers.
  void Start() {
    if (process_) return;
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--dir", dir_.string(), "--unixsocket", SocketPath(), "--unixsocketperm", "700",
                                     "--appendonly", "yes", "--save", "", "--daemonize", "no",
                                     "--logfile", (dir_ / "redis.log").string(), "--protected-mode", "no"};
    if (password_) {
      args.push_back("--requirepass");
      args.push_back(*password_);
    }
    if (options_.replica_of) {
      args.push_back("--replicaof");
      args.push_back("127.0.0.1");
      args.push_back(std::to_string(*options_.replica_of));
    }
    args.insert(args.end(), options_.extra.begin(), options_.extra.end());
    ChildOptions quiet;
    quiet.capture_output = false;  // its log goes to its file
    process_ = std::make_unique<ChildProcess>(std::move(args), std::move(quiet));
    paused_ = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (const std::optional<int> status = process_->WaitExit(std::chrono::milliseconds(0))) {
        process_.reset();
        throw std::runtime_error("redis-server ended at start (" + DescribeWaitStatus(*status) + ")");
      }
      if (Answers()) return;
      if (Clock::now() > deadline) {
        Kill();
        throw std::runtime_error("redis-server did not answer PING in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM, then SIGKILL if it has not ended within ten seconds.
  void Stop() {
    if (!process_) return;
    if (paused_) Resume();
    process_->Stop(SIGTERM, std::chrono::seconds(10));
    process_.reset();
  }

  // SIGKILL: the crash.
  void Kill() {
    process_.reset();
    paused_ = false;
  }

  void Pause() {
    if (process_ && process_->Pause()) paused_ = true;
  }
  void Resume() {
    if (process_ && process_->Resume()) paused_ = false;
  }

  // requirepass from now on, this fixture's own commands included.
  void SetPassword(const std::string& password) {
    const RedisValue reply = Command({"CONFIG", "SET", "requirepass", password});
    if (reply.IsError()) throw std::runtime_error("CONFIG SET requirepass: " + reply.text);
    password_ = password;
  }

  // One command on a connection of its own, after AUTH and SELECT db.
  // Throws when the server cannot be reached.
  RedisValue Command(const std::vector<std::string>& args, int db = 0) const {
    Context context(Connect(std::chrono::seconds(5)));
    if (password_) Run(context.get(), {"AUTH", *password_});
    if (db != 0) Run(context.get(), {"SELECT", std::to_string(db)});
    return Run(context.get(), args);
  }

  // One figure of INFO, as "name:value" shows it; empty when absent.
  std::string Info(std::string_view name) const {
    const RedisValue reply = Command({"INFO", "everything"});
    const std::string key = std::string(name) + ":";
    std::size_t at = 0;
    while (at < reply.text.size()) {
      std::size_t end = reply.text.find("\r\n", at);
      if (end == std::string::npos) end = reply.text.size();
      if (reply.text.compare(at, key.size(), key) == 0) {
        return reply.text.substr(at + key.size(), end - at - key.size());
      }
      at = end + 2;
    }
    return {};
  }
  // How often a command ran (INFO commandstats "calls="), 0 when never.
  long long Calls(std::string_view command) const {
    const std::string stats = Info("cmdstat_" + std::string(command));
    const std::size_t at = stats.find("calls=");
    return at == std::string::npos ? 0 : std::atoll(stats.c_str() + at + 6);
  }

 private:
  struct ContextFree {
    void operator()(redisContext* context) const { redisFree(context); }
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;

  static std::uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
  }

  redisContext* Connect(std::chrono::milliseconds timeout) const {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (context == nullptr) throw std::runtime_error("redisConnect: out of memory");
    if (context->err != 0) {
      const std::string why = context->errstr;
      redisFree(context);
      throw std::runtime_error("cannot reach redis-server: " + why);
    }
    redisSetTimeout(context, tv);
    return context;
  }

  static RedisValue Run(redisContext* context, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto* reply =
        static_cast<redisReply*>(redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (reply == nullptr) throw std::runtime_error(std::string("redis-server did not answer: ") + context->errstr);
    RedisValue value = Copy(*reply);
    freeReplyObject(reply);
    return value;
  }

  static RedisValue Copy(const redisReply& reply) {
    RedisValue value;
    switch (reply.type) {
      case REDIS_REPLY_STRING: value.kind = RedisValue::Kind::kString; break;
      case REDIS_REPLY_STATUS: value.kind = RedisValue::Kind::kStatus; break;
      case REDIS_REPLY_ERROR: value.kind = RedisValue::Kind::kError; break;
      case REDIS_REPLY_INTEGER: value.kind = RedisValue::Kind::kInteger; break;
      case REDIS_REPLY_ARRAY: value.kind = RedisValue::Kind::kArray; break;
      default: value.kind = RedisValue::Kind::kNil; break;
    }
    if (reply.str != nullptr) value.text.assign(reply.str, reply.len);
    value.integer = reply.integer;
    for (std::size_t i = 0; i < reply.elements; ++i) value.elements.push_back(Copy(*reply.element[i]));
    return value;
  }

  // Any answer but LOADING: an answer to a client without the password
  // counts too.
  bool Answers() const {
    try {
      Context context(Connect(std::chrono::milliseconds(200)));
      const RedisValue reply = Run(context.get(), {"PING"});
      return !(reply.IsError() && reply.text.rfind("LOADING", 0) == 0);
    } catch (const std::exception&) {
      return false;
    }
  }

  void Cleanup() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  RedisServerOptions options_;
  std::filesystem::path dir_;
  std::optional<std::string> password_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;  // while it runs
  bool paused_ = false;
};

}  // namespace tolvexap::testing
