/*
 * Builds the value tree of one RESP2 reply from bytes that may arrive in pieces of any size. Feed
 * splits them into header lines and string bodies; Header turns a line into a finished value, an
 * open array or a string body to wait for; Complete puts a finished value where it belongs.
 * Progress is kept in members, so a call can stop at any byte and the next one resumes there.
 * Nothing resets the status once it leaves kMore, so each reply needs a parser of its own.
 */
#include "store/redisreply.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "classlib/text.h"

namespace tolvexap {

// `value` is written only on success; after false it holds what it held before.
bool ParseRespInteger(std::string_view text, long long& value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // 19 digits stay below 2^64: the sum below cannot wrap.
  if (digits.empty() || digits.size() > 19) return false;
  // Refuses "007", "-0" and "-01"; a lone "0" passes.
  if (digits[0] == '0' && (digits.size() > 1 || negative)) return false;
  unsigned long long magnitude = 0;
  for (const char c : digits) {
    if (!IsDigit(c)) return false;
    magnitude = magnitude * 10 + static_cast<unsigned long long>(c - '0');
  }
  const unsigned long long most = negative ? 1ULL + static_cast<unsigned long long>(LLONG_MAX)
                                           : static_cast<unsigned long long>(LLONG_MAX);
  if (magnitude > most) return false;
  if (!negative) {
    value = static_cast<long long>(magnitude);
  } else {
    // 2^63 does not fit a long long, so the lowest value cannot be had by negating its magnitude.
    value = magnitude == most ? LLONG_MIN : -static_cast<long long>(magnitude);
  }
  return true;
}

// Returns 0 so that Feed can record the failure and return its count in one expression.
std::size_t TRespParser::Bad(std::string problem) {
  status_ = Status::kBad;
  problem_ = std::move(problem);
  return 0;
}

std::size_t TRespParser::Feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (status_ == Status::kMore && taken < bytes.size()) {
    const std::string_view rest = bytes.substr(taken);
    switch (step_) {
      case Step::kLine: {
        const std::size_t end = rest.find('\n');
        const std::size_t take = end == std::string_view::npos ? rest.size() : end + 1;
        // Checked before appending, so a line that never ends is refused too. used_ never passes
        // limits_.bytes, so the subtraction cannot wrap.
        if (take > limits_.bytes - used_) {
          return taken + Bad("a reply longer than " + std::to_string(limits_.bytes) + " bytes");
        }
        line_.append(rest.data(), take);
        used_ += take;
        taken += take;
        if (end == std::string_view::npos) break;
        // Looks at line_, not `rest`: the CR may have come with an earlier call.
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return taken + Bad("a line not ended by CR LF");
        const std::string_view line(line_.data(), line_.size() - 2);
        if (line.find('\r') != std::string_view::npos) return taken + Bad("a CR inside a line");
        if (!Header(line)) return taken;
        // Only now, because `line` points into line_; kBulkEnd also counts on finding it empty.
        line_.clear();
        break;
      }
      case Step::kBulk: {
        const std::size_t take = std::min(rest.size(), bulk_left_);
        bulk_.text.append(rest.data(), take);
        used_ += take;
        taken += take;
        bulk_left_ -= take;
        if (bulk_left_ == 0) step_ = Step::kBulkEnd;
        break;
      }
      case Step::kBulkEnd: {
        // Its CR LF, which may come apart; the room was counted with the length.
        const std::size_t take = std::min(rest.size(), 2 - line_.size());
        line_.append(rest.data(), take);
        used_ += take;
        taken += take;
        if (line_.size() < 2) break;
        if (line_ != "\r\n") return taken + Bad("a string not ended by CR LF");
        line_.clear();
        step_ = Step::kLine;
        // The exchange leaves bulk_ empty, or the next string would be appended to this one.
        Complete(std::exchange(bulk_, TRedisValue{}));
        break;
      }
    }
  }
  return taken;
}

bool TRespParser::Header(std::string_view line) {
  if (line.empty()) {
    Bad("an empty line where a reply begins");
    return false;
  }
  const char type = line[0];
  const std::string_view body = line.substr(1);
  long long number = 0;
  TRedisValue value;
  switch (type) {
    case '+':
    case '-':
      value.kind = type == '+' ? TRedisValue::Kind::kStatus : TRedisValue::Kind::kError;
      value.text = std::string(body);
      break;
    case ':':
      if (!ParseRespInteger(body, number)) {
        Bad("an integer reply of no integer form");
        return false;
      }
      value.kind = TRedisValue::Kind::kInteger;
      value.integer = number;
      break;
    case '$':
      if (!ParseRespInteger(body, number) || number < -1) {
        Bad("a string length of no known form");
        return false;
      }
      if (number == -1) break;  // nil
      if (static_cast<unsigned long long>(number) > limits_.bulk) {
        Bad("a string of " + std::to_string(number) + " bytes, more than the " + std::to_string(limits_.bulk) +
            " this command answers");
        return false;
      }
      // The only check of the body against the byte limit, made before any of it is stored; the 2
      // is its CR LF. After "$5" and its CR LF, used_ is 4: a limit of 11 passes, 10 does not.
      if (static_cast<unsigned long long>(number) + 2 > limits_.bytes - used_) {
        Bad("a reply longer than " + std::to_string(limits_.bytes) + " bytes");
        return false;
      }
      bulk_.kind = TRedisValue::Kind::kBulk;
      bulk_left_ = static_cast<std::size_t>(number);
      step_ = bulk_left_ == 0 ? Step::kBulkEnd : Step::kBulk;
      return true;
    case '*':
      if (!ParseRespInteger(body, number) || number < -1) {
        Bad("an array length of no known form");
        return false;
      }
      if (number == -1) break;  // nil
      if (stack_.size() + 1 > limits_.depth) {
        Bad("arrays nested deeper than " + std::to_string(limits_.depth) + " in an answer to this command");
        return false;
      }
      // Counts what arrays announce, over all levels. With a limit of 10, an array of 4 holding
      // arrays of 6 fails at the second inner one: 6 > 10 - 10.
      if (static_cast<unsigned long long>(number) > limits_.elements - elements_) {
        Bad("more than " + std::to_string(limits_.elements) + " elements in an answer to this command");
        return false;
      }
      elements_ += static_cast<std::size_t>(number);
      value.kind = TRedisValue::Kind::kArray;
      // An empty array is complete at once: no element would ever come to close its frame.
      if (number > 0) {
        stack_.push_back(Frame{std::move(value), static_cast<std::size_t>(number)});
        return true;
      }
      break;
    default: {
      std::string hex;
      AppendHexByte(hex, static_cast<unsigned char>(type));
      Bad("a reply of no known type (0x" + hex + ")");
      return false;
    }
  }
  Complete(std::move(value));
  return true;
}

void TRespParser::Complete(TRedisValue value) {
  // One value can close several arrays: in "*1", "*1", ":5" the integer fills the inner array,
  // which then fills the outer, which becomes the reply.
  for (;;) {
    if (stack_.empty()) {
      done_ = std::move(value);
      status_ = Status::kDone;
      return;
    }
    Frame& top = stack_.back();
    top.array.elements.push_back(std::move(value));
    if (--top.left != 0) return;
    // Moved out before pop_back, which destroys the frame `top` refers to.
    value = std::move(top.array);
    stack_.pop_back();
  }
}

}  // namespace tolvexap
