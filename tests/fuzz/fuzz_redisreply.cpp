// The Redis reply parser over any bytes a store (or a stranger on its port)
// may send, as the link feeds it: replies one after another. Fed whole or
// in pieces, it reaches the same outcome; a reply it takes is within its
// bounds and written out again is the very bytes it took; a refusal is one
// printable line.
//
// Input: a byte choosing the bounds, a byte setting the piece size, then
// the bytes the store sent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/redisreply.h"

namespace {

using tolvexap::TRedisValue;
using tolvexap::TReplyLimits;
using tolvexap::TRespParser;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_redisreply: %s\n", what);
  std::abort();
}

// The hit path's, the tool's, and small ones that inputs can reach.
constexpr TReplyLimits kLimits[] = {
    {4096, 0, 0, 1024},
    {std::size_t{4} << 20, 8192, 2, std::size_t{64} << 10},
    {64, 4, 2, 8},
    {200, 16, 4, 32},
};

struct Outcome {
  TRespParser::Status status = TRespParser::Status::kMore;
  std::size_t used = 0;
  TRedisValue reply;
  std::string problem;
};

Outcome Parse(std::string_view bytes, const TReplyLimits& limits, std::size_t piece) {
  TRespParser parser(limits);
  std::size_t used = 0;
  while (used < bytes.size() && parser.State() == TRespParser::Status::kMore) {
    const std::string_view offered = bytes.substr(used, piece);
    const std::size_t took = parser.Feed(offered);
    if (took > offered.size()) Fail("took more than it was given");
    if (parser.State() == TRespParser::Status::kMore && took != offered.size()) Fail("left bytes while needing more");
    used += took;
  }
  Outcome outcome;
  outcome.status = parser.State();
  outcome.used = used;
  if (parser.Used() != used && outcome.status != TRespParser::Status::kBad) Fail("Used() is not what it took");
  if (outcome.status == TRespParser::Status::kDone) outcome.reply = parser.Take();
  if (outcome.status == TRespParser::Status::kBad) outcome.problem = parser.Problem();
  return outcome;
}

bool SameValue(const TRedisValue& a, const TRedisValue& b) {
  if (a.kind != b.kind || a.text != b.text || a.integer != b.integer || a.elements.size() != b.elements.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!SameValue(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

// Writes `value` as RESP and checks it against `sent` from `at`; a nil
// may have come as either form. Counts elements and depth on the way.
bool Matches(const TRedisValue& value, std::string_view sent, std::size_t& at, std::size_t depth,
             std::size_t& elements, const TReplyLimits& limits) {
  const auto expect = [&](const std::string& bytes) {
    if (sent.substr(at, bytes.size()) != bytes) return false;
    at += bytes.size();
    return true;
  };
  switch (value.kind) {
    case TRedisValue::Kind::kStatus: return expect("+" + value.text + "\r\n");
    case TRedisValue::Kind::kError: return expect("-" + value.text + "\r\n");
    case TRedisValue::Kind::kInteger: return expect(":" + std::to_string(value.integer) + "\r\n");
    case TRedisValue::Kind::kBulk:
      if (value.text.size() > limits.bulk) Fail("a string past the bound");
      return expect("$" + std::to_string(value.text.size()) + "\r\n" + value.text + "\r\n");
    case TRedisValue::Kind::kNil: return expect("$-1\r\n") || expect("*-1\r\n");
    case TRedisValue::Kind::kArray:
      if (depth + 1 > limits.depth) Fail("arrays nested past the bound");
      elements += value.elements.size();
      if (!expect("*" + std::to_string(value.elements.size()) + "\r\n")) return false;
      for (const TRedisValue& element : value.elements) {
        if (!Matches(element, sent, at, depth + 1, elements, limits)) return false;
      }
      return true;
  }
  return false;
}

void CheckProblem(const std::string& problem) {
  if (problem.empty()) Fail("a refusal without a reason");
  for (const char c : problem) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) Fail("a refusal that is not one printable line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const TReplyLimits& limits = kLimits[data[0] % (sizeof kLimits / sizeof kLimits[0])];
  const std::size_t piece = 1 + data[1] % 16;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // Replies one after another, as a pipeline's come.
  for (int reply = 0; reply < 64 && !rest.empty(); ++reply) {
    const Outcome whole = Parse(rest, limits, rest.size());
    const Outcome pieces = Parse(rest, limits, piece);
    if (whole.status != pieces.status) Fail("pieces reach another outcome");
    if (whole.status == TRespParser::Status::kMore) return 0;
    if (whole.status == TRespParser::Status::kBad) {
      CheckProblem(whole.problem);
      if (whole.problem != pieces.problem) Fail("pieces are refused for another reason");
      return 0;
    }
    if (whole.used != pieces.used || !SameValue(whole.reply, pieces.reply)) Fail("pieces give another reply");
    if (whole.used > limits.bytes) Fail("a reply past the byte bound");
    std::size_t at = 0;
    std::size_t elements = 0;
    if (!Matches(whole.reply, rest, at, 0, elements, limits) || at != whole.used) {
      Fail("the reply written out is not the bytes taken");
    }
    if (elements > limits.elements) Fail("more elements than the bound");
    rest.remove_prefix(whole.used);
  }
  return 0;
}
