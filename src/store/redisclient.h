// One connection to a Redis server and its replies, owned: the Redis
// store's transport. Every command has one deadline, from its connect to
// the last byte of its reply, and every reply bounds (redisreply.h) sized
// to what the command can answer. Every argument goes with its length, so
// that bytes pass as they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/descriptor.h"
#include "store/redisreply.h"
#include "store/storeaddress.h"

namespace tolvexap {

using TRedisClock = std::chrono::steady_clock;
using TRedisDeadline = TRedisClock::time_point;

// What went wrong talking to the server, one line without the store's name.
// Broken: the connection may not be used again (a reply may still be on
// its way, or nothing is there). Retryable: it broke before anything of
// the reply came, or it was a connection kept from before that turned out
// closed; a command that may run twice can be sent again on a fresh one.
class ERedisFailure : public std::runtime_error {
 public:
  ERedisFailure(const std::string& why, bool broken, bool retryable = false)
      : std::runtime_error(why), broken_(broken), retryable_(retryable) {}
  bool Broken() const { return broken_; }
  bool Retryable() const { return retryable_; }

 private:
  bool broken_;
  bool retryable_;
};

using TRedisReply = std::unique_ptr<TRedisValue>;

// The hit path's commands (the count and trim scripts, INCR, SCRIPT LOAD,
// AUTH, SELECT) answer a number, a short string or an error line.
inline constexpr TReplyLimits kHitReplyLimits{4096, 0, 0, 1024};

class TRedisLink {
 public:
  // Connects nothing yet: the first command connects, within its deadline
  // and the address's connect time-out, authenticates and selects the
  // database. `limits`: what each reply may be unless a command says.
  explicit TRedisLink(const TStoreAddress& address, const TReplyLimits& limits = kHitReplyLimits);
  ~TRedisLink();
  TRedisLink(const TRedisLink&) = delete;
  TRedisLink& operator=(const TRedisLink&) = delete;

  // When a command begun now must be done: now plus the address's
  // time-out (timeout=).
  TRedisDeadline Deadline() const;

  // Sends one command and waits for its reply, which may be an error
  // reply, until `deadline` (default: Deadline()). Throws ERedisFailure
  // (broken) on an I/O error, the deadline, or a reply past its bounds or
  // of no RESP form.
  TRedisReply Command(const std::vector<std::string_view>& args);
  TRedisReply Command(const std::vector<std::string_view>& args, TRedisDeadline deadline);
  TRedisReply Command(const std::vector<std::string_view>& args, TRedisDeadline deadline,
                      const TReplyLimits& limits);
  // Pipelining: Append queues commands, Reply sends what is queued and
  // takes the next reply in order. The deadline of the batch is taken at
  // its first Append.
  void Append(const std::vector<std::string_view>& args);
  TRedisReply Reply();
  TRedisReply Reply(const TReplyLimits& limits);

  // Lets go of the connection; the next command makes a fresh one.
  void Close();
  bool Connected() const { return static_cast<bool>(fd_); }

 private:
  void Connect(TRedisDeadline deadline);
  void Handshake(TRedisDeadline deadline);
  void Send(TRedisDeadline deadline);
  TRedisReply Receive(TRedisDeadline deadline, const TReplyLimits& limits);
  // A connection kept from before that the server closed meanwhile, or
  // that holds bytes nobody asked for: let go of before it is used.
  void DropIfStale();
  // Closes the connection and throws: a failure of I/O after the connect.
  [[noreturn]] void Lost(const std::string& why, bool retryable);
  [[noreturn]] void TimedOut();

  const TStoreAddress address_;
  TReplyLimits limits_;
  UniqueFd fd_;
  std::string out_;            // commands queued, not yet sent
  std::size_t out_sent_ = 0;   // of them, bytes sent
  std::string in_;             // bytes received, not yet taken by a reply
  std::size_t queued_ = 0;     // commands in out_
  std::size_t awaiting_ = 0;   // replies of commands sent, still to come
  TRedisDeadline batch_deadline_{};
  bool reused_ = false;        // the connection answered a command before this one
};

// Reply inspection.
bool IsError(const TRedisValue& reply);
bool IsString(const TRedisValue& reply);  // a bulk or status string
bool IsArray(const TRedisValue& reply);
bool IsInteger(const TRedisValue& reply);
bool IsNil(const TRedisValue& reply);
std::string_view Text(const TRedisValue& reply);  // of a string or error reply
long long Integer(const TRedisValue& reply);
std::size_t Size(const TRedisValue& reply);  // of an array
// Throws ERedisFailure (broken) past the array's end.
const TRedisValue& Element(const TRedisValue& reply, std::size_t index);
// An error reply as one line: its text with line breaks made spaces.
std::string ErrorLine(const TRedisValue& reply);

}  // namespace tolvexap
