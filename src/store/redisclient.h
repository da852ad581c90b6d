// One blocking hiredis connection and its replies, owned: the Redis store's
// transport. Every argument goes with its length, so that bytes pass as
// they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/storeaddress.h"

struct redisContext;
struct redisReply;

namespace tolvexap {

// What went wrong talking to the server, one line without the store's name.
// Broken: the connection may not be used again (a reply may still be on
// its way, or nothing is there).
class ERedisFailure : public std::runtime_error {
 public:
  ERedisFailure(const std::string& why, bool broken) : std::runtime_error(why), broken_(broken) {}
  bool Broken() const { return broken_; }

 private:
  bool broken_;
};

struct TRedisReplyFree {
  void operator()(redisReply* reply) const;
};
using TRedisReply = std::unique_ptr<redisReply, TRedisReplyFree>;

class TRedisLink {
 public:
  // Connects within the address's connect time-out, sets its command
  // time-out, authenticates and selects its database. Throws ERedisFailure.
  explicit TRedisLink(const TStoreAddress& address);
  ~TRedisLink();
  TRedisLink(const TRedisLink&) = delete;
  TRedisLink& operator=(const TRedisLink&) = delete;

  // Sends one command and waits for its reply, which may be an error
  // reply. Throws ERedisFailure (broken) on an I/O error or time-out.
  TRedisReply Command(const std::vector<std::string_view>& args);
  // Pipelining: Append queues commands, Reply sends what is queued and
  // takes the next reply in order.
  void Append(const std::vector<std::string_view>& args);
  TRedisReply Reply();

 private:
  [[noreturn]] void Fail(int error);

  struct ContextFree {
    void operator()(redisContext* context) const;
  };
  std::unique_ptr<redisContext, ContextFree> context_;
  std::chrono::milliseconds command_timeout_;
};

// Reply inspection.
bool IsError(const redisReply& reply);
bool IsString(const redisReply& reply);  // a bulk or status string
bool IsArray(const redisReply& reply);
bool IsInteger(const redisReply& reply);
bool IsNil(const redisReply& reply);
std::string_view Text(const redisReply& reply);  // of a string or error reply
long long Integer(const redisReply& reply);
std::size_t Size(const redisReply& reply);  // of an array
const redisReply& Element(const redisReply& reply, std::size_t index);
// An error reply as one line: its text with line breaks made spaces.
std::string ErrorLine(const redisReply& reply);

}  // namespace tolvexap
