// A Redis server's reply (RESP2) and its parser: fed bytes as they come,
// and held to bounds the caller sets from what its command can answer, so
// that a server out of step, or a stranger speaking on its port, costs no
// more memory than the bounds and cannot claim more than it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexap {

// What one reply may be. Past any of them the reply is refused whole.
struct TReplyLimits {
  std::size_t bytes = 0;     // the reply as sent, its headers included
  std::size_t elements = 0;  // the elements of all its arrays, every level
  std::size_t depth = 0;     // arrays within arrays: 0 allows none, 1 a flat one
  std::size_t bulk = 0;      // one bulk string
};

class TRedisValue {
 public:
  enum class Kind : std::uint8_t { kStatus, kError, kInteger, kBulk, kNil, kArray };

  Kind kind = Kind::kNil;
  std::string text;  // of a status, an error or a bulk string
  long long integer = 0;
  std::vector<TRedisValue> elements;
};

class TRespParser {
 public:
  enum class Status { kMore, kDone, kBad };

  explicit TRespParser(const TReplyLimits& limits) : limits_(limits) {}

  // Takes bytes of one reply from the front of `bytes` and answers how many
  // it took: all of them while it needs more, fewer once the reply is
  // whole (the rest is the next reply's), none once it is bad.
  std::size_t Feed(std::string_view bytes);
  Status State() const { return status_; }
  // Once bad: why, one line.
  const std::string& Problem() const { return problem_; }
  // Once done: the reply.
  TRedisValue Take() { return std::move(done_); }
  // Bytes of this reply taken so far.
  std::size_t Used() const { return used_; }

 private:
  enum class Step { kLine, kBulk, kBulkEnd };
  struct Frame {
    TRedisValue array;
    std::size_t left = 0;  // elements still to come
  };

  std::size_t Bad(std::string problem);
  // A header line without its CR LF; false when it is bad.
  bool Header(std::string_view line);
  // A value complete: into the array being filled, or the reply.
  void Complete(TRedisValue value);

  TReplyLimits limits_;
  Status status_ = Status::kMore;
  Step step_ = Step::kLine;
  std::string problem_;
  std::size_t used_ = 0;
  std::size_t elements_ = 0;
  std::string line_;          // a header line begun
  TRedisValue bulk_;          // a bulk string being read
  std::size_t bulk_left_ = 0;  // its bytes still to come
  std::vector<Frame> stack_;  // the arrays being filled, outermost first
  TRedisValue done_;
};

// A reply's integer as RESP writes it: an optional '-', digits without a
// leading zero, in range. False for anything else.
bool ParseRespInteger(std::string_view text, long long& value);

}  // namespace tolvexap
