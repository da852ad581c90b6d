#include "store/redisclient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "classlib/text.h"

namespace tolvexap {
namespace {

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

std::string Ms(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

std::string Errno(int error) { return OneLine(std::strerror(error)); }

// poll's time-out for `deadline`: rounded up, so that it never wakes early
// and spins.
int MsLeft(TRedisDeadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TRedisClock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

enum class Wait { kReady, kDeadline, kFailed };

// Ready also when the socket has an error or a hang-up: the call that
// follows says which.
Wait WaitFor(int fd, short events, TRedisDeadline deadline) {
  for (;;) {
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, MsLeft(deadline));
    if (ready > 0) return Wait::kReady;
    if (ready < 0 && errno != EINTR) return Wait::kFailed;
    if (ready == 0 && TRedisClock::now() >= deadline) return Wait::kDeadline;
  }
}

// RESP: an array of bulk strings.
void AppendCommand(std::string& out, const std::vector<std::string_view>& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const std::string_view arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out.append(arg);
    out += "\r\n";
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// A name looked up by the resolver, waited for no longer than the connect
// may take: a resolver that does not answer must not hold a hit past its
// deadline. The lookup runs on (glibc's own thread) when the wait ends
// first; whoever of the two finishes last frees it.
class TNameLookup {
 public:
  // The addresses of `host`, or nullptr with `status` set (EAI_AGAIN and
  // `timed_out` when `by` came first).
  static std::unique_ptr<addrinfo, AddrInfoFree> Find(const std::string& host, const std::string& port,
                                                      TRedisDeadline by, int& status, bool& timed_out) {
    timed_out = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A numeric address needs no resolver.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != EAI_NONAME) return std::unique_ptr<addrinfo, AddrInfoFree>(status == 0 ? found : nullptr);

    auto* lookup = new TNameLookup(host, port);
    gaicb* list[] = {&lookup->request_};
    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_notify_function = &TNameLookup::Done;
    notify.sigev_value.sival_ptr = lookup;
    status = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &notify);
    if (status != 0) {
      delete lookup;
      return nullptr;
    }
    std::unique_lock<std::mutex> guard(lookup->mutex_);
    if (!lookup->done_cv_.wait_until(guard, by, [&] { return lookup->done_; })) {
      // Left to its thread, which frees it when the resolver answers.
      lookup->abandoned_ = true;
      timed_out = true;
      status = EAI_AGAIN;
      return nullptr;
    }
    guard.unlock();
    status = ::gai_error(&lookup->request_);
    std::unique_ptr<addrinfo, AddrInfoFree> result(status == 0 ? lookup->request_.ar_result : nullptr);
    if (status != 0 && lookup->request_.ar_result != nullptr) ::freeaddrinfo(lookup->request_.ar_result);
    delete lookup;
    return result;
  }

 private:
  TNameLookup(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {
    hints_.ai_family = AF_UNSPEC;
    hints_.ai_socktype = SOCK_STREAM;
    request_.ar_name = host_.c_str();
    request_.ar_service = port_.c_str();
    request_.ar_request = &hints_;
  }

  static void Done(sigval value) {
    auto* lookup = static_cast<TNameLookup*>(value.sival_ptr);
    std::unique_lock<std::mutex> guard(lookup->mutex_);
    lookup->done_ = true;
    if (!lookup->abandoned_) {
      lookup->done_cv_.notify_all();
      return;
    }
    guard.unlock();
    if (lookup->request_.ar_result != nullptr) ::freeaddrinfo(lookup->request_.ar_result);
    delete lookup;
  }

  const std::string host_;
  const std::string port_;
  addrinfo hints_{};
  gaicb request_{};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool abandoned_ = false;
};

}  // namespace

TRedisLink::TRedisLink(const TStoreAddress& address, const TReplyLimits& limits)
    : address_(address), limits_(limits) {}

TRedisLink::~TRedisLink() = default;

TRedisDeadline TRedisLink::Deadline() const { return TRedisClock::now() + address_.command_timeout; }

void TRedisLink::Close() {
  fd_.Reset();
  out_.clear();
  out_sent_ = 0;
  in_.clear();
  queued_ = 0;
  awaiting_ = 0;
  reused_ = false;
}

void TRedisLink::Lost(const std::string& why, bool retryable) {
  Close();
  throw ERedisFailure(why, true, retryable);
}

void TRedisLink::TimedOut() {
  Close();
  throw ERedisFailure("no answer within " + Ms(address_.command_timeout), true);
}

void TRedisLink::Connect(TRedisDeadline deadline) {
  const TRedisDeadline connect_deadline = TRedisClock::now() + address_.connect_timeout;
  const bool connect_bounds = connect_deadline < deadline;
  const TRedisDeadline by = connect_bounds ? connect_deadline : deadline;
  std::string failed = "no address";
  bool timed_out = false;
  // Non-blocking from the start, so that the connect waits no longer than `by`.
  const auto attempt = [&](int family, const sockaddr* to, socklen_t length) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      failed = Errno(errno);
      return false;
    }
    if (::connect(fd.Get(), to, length) != 0) {
      // Interrupted, it goes on without us: wait for it the same way.
      if (errno != EINPROGRESS && errno != EINTR) {
        failed = Errno(errno);
        return false;
      }
      const Wait wait = WaitFor(fd.Get(), POLLOUT, by);
      if (wait == Wait::kDeadline) {
        timed_out = true;
        return false;
      }
      int error = 0;
      socklen_t size = sizeof error;
      if (wait == Wait::kFailed || ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) {
        failed = Errno(error);
        return false;
      }
    }
    if (family != AF_UNIX) {
      // A command goes out whole at once; waiting to fill a segment only delays it.
      const int one = 1;
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    fd_ = std::move(fd);
    return true;
  };

  if (address_.kind == TStoreAddress::Kind::kRedisUnix) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // The address was refused when its path does not fit.
    if (address_.socket_path.size() >= sizeof to.sun_path) throw ERedisFailure("could not connect: path too long", true);
    std::memcpy(to.sun_path, address_.socket_path.c_str(), address_.socket_path.size() + 1);
    attempt(AF_UNIX, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    const std::string port = std::to_string(address_.port);
    int status = 0;
    bool lookup_timed_out = false;
    const std::unique_ptr<addrinfo, AddrInfoFree> owned =
        TNameLookup::Find(address_.host, port, by, status, lookup_timed_out);
    const addrinfo* found = owned.get();
    if (lookup_timed_out) {
      if (connect_bounds) throw ERedisFailure("could not look up " + OneLine(address_.host) + " within " +
                                              Ms(address_.connect_timeout), true);
      throw ERedisFailure("no answer within " + Ms(address_.command_timeout), true);
    }
    if (status != 0) {
      throw ERedisFailure(
          "could not connect: " + (status == EAI_SYSTEM ? Errno(errno) : OneLine(::gai_strerror(status))), true);
    }
    for (const addrinfo* at = found; at != nullptr && !timed_out; at = at->ai_next) {
      if (attempt(at->ai_family, at->ai_addr, at->ai_addrlen)) break;
    }
  }
  if (!fd_) {
    if (timed_out && connect_bounds) throw ERedisFailure("could not connect within " + Ms(address_.connect_timeout), true);
    if (timed_out) throw ERedisFailure("no answer within " + Ms(address_.command_timeout), true);
    throw ERedisFailure("could not connect: " + failed, true);
  }
  Handshake(deadline);
}

void TRedisLink::Handshake(TRedisDeadline deadline) {
  const bool auth = address_.password.has_value();
  const bool select = address_.db != 0;
  if (!auth && !select) return;
  // The caller's commands wait behind these.
  std::string queued = std::exchange(out_, std::string());
  const std::size_t queued_count = std::exchange(queued_, 0);
  const std::string db = std::to_string(address_.db);
  if (auth) {
    if (address_.user.empty()) {
      AppendCommand(out_, {"AUTH", *address_.password});
    } else {
      AppendCommand(out_, {"AUTH", address_.user, *address_.password});
    }
    ++queued_;
  }
  if (select) {
    AppendCommand(out_, {"SELECT", db});
    ++queued_;
  }
  Send(deadline);
  const auto expect_ok = [&](const std::string& what) {
    const TRedisReply reply = Receive(deadline, kHitReplyLimits);
    if (IsError(*reply)) {
      Close();
      throw ERedisFailure(what + " refused: " + ErrorLine(*reply), true);
    }
    if (reply->kind != TRedisValue::Kind::kStatus || reply->text != "OK") Lost("unexpected answer to " + what, false);
  };
  if (auth) expect_ok("authentication");
  if (select) expect_ok("SELECT " + db);
  out_ = std::move(queued);
  queued_ = queued_count;
  reused_ = false;
}

void TRedisLink::DropIfStale() {
  if (!fd_ || awaiting_ != 0 || out_sent_ != 0) return;
  if (in_.empty()) {
    char byte = 0;
    const ssize_t peeked = ::recv(fd_.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  }
  // Closed or reset by the server (a restart, its idle time-out), or out
  // of step with it.
  fd_.Reset();
  in_.clear();
  reused_ = false;
}

void TRedisLink::Send(TRedisDeadline deadline) {
  while (out_sent_ < out_.size()) {
    const ssize_t sent = ::send(fd_.Get(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (sent > 0) {
      out_sent_ += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Wait wait = WaitFor(fd_.Get(), POLLOUT, deadline);
      if (wait == Wait::kDeadline) TimedOut();
      if (wait == Wait::kReady) continue;
    }
    // Nothing of a reply can have been taken yet.
    Lost("connection lost: " + Errno(errno), true);
  }
  out_.clear();
  out_sent_ = 0;
  awaiting_ += std::exchange(queued_, 0);
}

TRedisReply TRedisLink::Receive(TRedisDeadline deadline, const TReplyLimits& limits) {
  TRespParser parser(limits);
  for (;;) {
    if (!in_.empty()) {
      const std::size_t took = parser.Feed(in_);
      if (parser.State() == TRespParser::Status::kBad) Lost("protocol error: " + parser.Problem(), false);
      in_.erase(0, took);
      if (parser.State() == TRespParser::Status::kDone) {
        --awaiting_;
        return std::make_unique<TRedisValue>(parser.Take());
      }
    }
    const Wait wait = WaitFor(fd_.Get(), POLLIN, deadline);
    if (wait == Wait::kDeadline) TimedOut();
    char block[16384];
    const ssize_t got = wait == Wait::kReady ? ::recv(fd_.Get(), block, sizeof block, 0) : -1;
    if (got > 0) {
      in_.append(block, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Sent again, a command met a server that went away since it answered
    // the last one, or that went before any of its answer.
    const bool retryable = parser.Used() == 0 || reused_;
    if (got == 0) Lost("the server closed the connection", retryable);
    Lost("connection lost: " + Errno(errno), retryable);
  }
}

TRedisReply TRedisLink::Command(const std::vector<std::string_view>& args) {
  return Command(args, Deadline(), limits_);
}

TRedisReply TRedisLink::Command(const std::vector<std::string_view>& args, TRedisDeadline deadline) {
  return Command(args, deadline, limits_);
}

TRedisReply TRedisLink::Command(const std::vector<std::string_view>& args, TRedisDeadline deadline,
                                const TReplyLimits& limits) {
  // Replies of a batch not all taken: this command's would be taken for one.
  if (queued_ != 0 || awaiting_ != 0) Lost("a command sent while replies were awaited", false);
  DropIfStale();
  if (!fd_) Connect(deadline);
  AppendCommand(out_, args);
  ++queued_;
  Send(deadline);
  TRedisReply reply = Receive(deadline, limits);
  if (!in_.empty()) Lost("protocol error: bytes past the reply", false);
  reused_ = true;
  return reply;
}

void TRedisLink::Append(const std::vector<std::string_view>& args) {
  if (queued_ == 0 && awaiting_ == 0) batch_deadline_ = Deadline();
  AppendCommand(out_, args);
  ++queued_;
}

TRedisReply TRedisLink::Reply() { return Reply(limits_); }

TRedisReply TRedisLink::Reply(const TReplyLimits& limits) {
  if (queued_ == 0 && awaiting_ == 0) Lost("a reply taken where none was awaited", false);
  if (queued_ != 0) {
    DropIfStale();
    if (!fd_) Connect(batch_deadline_);
    Send(batch_deadline_);
  }
  TRedisReply reply = Receive(batch_deadline_, limits);
  if (awaiting_ == 0 && !in_.empty()) Lost("protocol error: bytes past the reply", false);
  if (awaiting_ == 0) reused_ = true;
  return reply;
}

bool IsError(const TRedisValue& reply) { return reply.kind == TRedisValue::Kind::kError; }
bool IsString(const TRedisValue& reply) {
  return reply.kind == TRedisValue::Kind::kBulk || reply.kind == TRedisValue::Kind::kStatus;
}
bool IsArray(const TRedisValue& reply) { return reply.kind == TRedisValue::Kind::kArray; }
bool IsInteger(const TRedisValue& reply) { return reply.kind == TRedisValue::Kind::kInteger; }
bool IsNil(const TRedisValue& reply) { return reply.kind == TRedisValue::Kind::kNil; }
std::string_view Text(const TRedisValue& reply) { return reply.text; }
long long Integer(const TRedisValue& reply) { return reply.integer; }
std::size_t Size(const TRedisValue& reply) { return reply.elements.size(); }
const TRedisValue& Element(const TRedisValue& reply, std::size_t index) {
  if (index >= reply.elements.size()) throw ERedisFailure("an answer shorter than its command gives", true);
  return reply.elements[index];
}
std::string ErrorLine(const TRedisValue& reply) {
  // A script's error ends with the script's hash and line: of no use to an
  // operator.
  std::string_view text = Text(reply);
  const std::size_t script = text.find(" script: ");
  if (script != std::string_view::npos) text = text.substr(0, script);
  return OneLine(text);
}

}  // namespace tolvexap
