#include "store/redisclient.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "classlib/descriptor.h"
#include "classlib/hostlog.h"
#include "classlib/text.h"

namespace tolvexap {
namespace {

timeval TimeVal(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// hiredis writes with write(2): a server that went away would raise
// SIGPIPE, which kills a host that has not ignored it. While one lives, the
// thread has SIGPIPE blocked, and one raised meanwhile is taken back.
class TQuietPipe {
 public:
  TQuietPipe() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    active_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~TQuietPipe() {
    if (!active_) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (!was_pending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{0, 0};
      RetryingInterrupts([&] { return ::sigtimedwait(&pipe_, nullptr, &none); });
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  TQuietPipe(const TQuietPipe&) = delete;
  TQuietPipe& operator=(const TQuietPipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
  bool active_ = false;
};

// What a store says, fit for the error log: one line, its other control
// bytes shown as \xNN, and no longer than a line.
std::string OneLine(std::string_view text) {
  constexpr std::size_t kLongest = 300;
  std::string line;
  for (const char c : text.substr(0, kLongest)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      line += ' ';
    } else if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      AppendHexByte(line, byte);
    } else {
      line += c;
    }
  }
  if (text.size() > kLongest) line += "...";
  return line;
}

// The replies that must be "+OK".
void ExpectOk(TRedisReply reply, const char* what) {
  if (IsError(*reply)) throw ERedisFailure(std::string(what) + " refused: " + ErrorLine(*reply), true);
}

}  // namespace

void TRedisReplyFree::operator()(redisReply* reply) const { freeReplyObject(reply); }
void TRedisLink::ContextFree::operator()(redisContext* context) const { redisFree(context); }

TRedisLink::TRedisLink(const TStoreAddress& address) : command_timeout_(address.command_timeout) {
  const timeval connect = TimeVal(address.connect_timeout);
  errno = 0;
  redisContext* made = address.kind == TStoreAddress::Kind::kRedisUnix
                           ? redisConnectUnixWithTimeout(address.socket_path.c_str(), connect)
                           : redisConnectWithTimeout(address.host.c_str(), address.port, connect);
  const int error = errno;
  if (made == nullptr) throw ERedisFailure("could not connect: out of memory", true);
  context_.reset(made);
  if (context_->err != 0) {
    if (context_->err == REDIS_ERR_IO && error == ETIMEDOUT) {
      throw ERedisFailure("could not connect within " + std::to_string(address.connect_timeout.count()) + " ms",
                          true);
    }
    throw ERedisFailure("could not connect: " + OneLine(context_->errstr), true);
  }
  // A child the host starts must not inherit the connection.
  const int flags = ::fcntl(context_->fd, F_GETFD);
  if (flags >= 0) ::fcntl(context_->fd, F_SETFD, flags | FD_CLOEXEC);
  if (redisSetTimeout(context_.get(), TimeVal(command_timeout_)) != REDIS_OK) {
    throw ERedisFailure("could not set the time-out: " + OneLine(context_->errstr), true);
  }
  const bool auth = address.password.has_value();
  const bool select = address.db != 0;
  const std::string db = std::to_string(address.db);
  if (auth) {
    if (address.user.empty()) {
      Append({"AUTH", *address.password});
    } else {
      Append({"AUTH", address.user, *address.password});
    }
  }
  if (select) Append({"SELECT", db});
  if (auth) ExpectOk(Reply(), "authentication");
  if (select) ExpectOk(Reply(), ("SELECT " + db).c_str());
}

TRedisLink::~TRedisLink() = default;

void TRedisLink::Fail(int error) {
  const bool timed_out = context_->err == REDIS_ERR_IO && (error == EAGAIN || error == EWOULDBLOCK);
  if (timed_out) throw ERedisFailure("no answer within " + std::to_string(command_timeout_.count()) + " ms", true);
  if (context_->err == REDIS_ERR_EOF) throw ERedisFailure("the server closed the connection", true);
  throw ERedisFailure("connection lost: " + OneLine(context_->errstr), true);
}

void TRedisLink::Append(const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  if (redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
      REDIS_OK) {
    throw ERedisFailure("could not queue a command: " + OneLine(context_->errstr), true);
  }
}

TRedisReply TRedisLink::Reply() {
  TQuietPipe quiet;
  void* reply = nullptr;
  errno = 0;
  const int status = redisGetReply(context_.get(), &reply);
  const int error = errno;
  TRedisReply owned(static_cast<redisReply*>(reply));
  if (status != REDIS_OK || owned == nullptr) Fail(error);
  return owned;
}

TRedisReply TRedisLink::Command(const std::vector<std::string_view>& args) {
  Append(args);
  return Reply();
}

bool IsError(const redisReply& reply) { return reply.type == REDIS_REPLY_ERROR; }
bool IsString(const redisReply& reply) {
  return reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS;
}
bool IsArray(const redisReply& reply) { return reply.type == REDIS_REPLY_ARRAY; }
bool IsInteger(const redisReply& reply) { return reply.type == REDIS_REPLY_INTEGER; }
bool IsNil(const redisReply& reply) { return reply.type == REDIS_REPLY_NIL; }
std::string_view Text(const redisReply& reply) {
  return reply.str == nullptr ? std::string_view() : std::string_view(reply.str, reply.len);
}
long long Integer(const redisReply& reply) { return reply.integer; }
std::size_t Size(const redisReply& reply) { return reply.type == REDIS_REPLY_ARRAY ? reply.elements : 0; }
const redisReply& Element(const redisReply& reply, std::size_t index) { return *reply.element[index]; }
std::string ErrorLine(const redisReply& reply) {
  // A script's error ends with the script's hash and line: of no use to an
  // operator.
  std::string_view text = Text(reply);
  const std::size_t script = text.find(" script: ");
  if (script != std::string_view::npos) text = text.substr(0, script);
  return OneLine(text);
}

}  // namespace tolvexap
