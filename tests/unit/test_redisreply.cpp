// The reply parser alone: every RESP2 form, whole or a byte at a time,
// and each bound refused at the header that claims past it.
#include "store/redisreply.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tolvexap {
namespace {

// The four bounds, in order: bytes in the whole reply, elements, depth of nested arrays, and bytes
// in one string. The refusal cases below tie each position to its message. Here that is 1048576
// bytes, 64 elements, 3 levels and 4096 bytes.
constexpr TReplyLimits kRoomy{1 << 20, 64, 3, 4096};

// The reply as a line of text, to compare with one string.
std::string Shown(const TRedisValue& value) {
  // Each kind gets its own mark, so replies with like text stay apart: a bulk string "5" shows as
  // "$5", the integer as ":5", and a bulk "nil" as "$nil".
  switch (value.kind) {
    case TRedisValue::Kind::kStatus: return "+" + value.text;
    case TRedisValue::Kind::kError: return "-" + value.text;
    case TRedisValue::Kind::kInteger: return ":" + std::to_string(value.integer);
    case TRedisValue::Kind::kBulk: return "$" + value.text;
    case TRedisValue::Kind::kNil: return "nil";
    case TRedisValue::Kind::kArray: {
      std::string shown = "[";
      // Each element shows at least one character, so a size above 1 means something already
      // follows the bracket and a comma is due. An array holding only a nil gives "[nil]".
      for (const TRedisValue& element : value.elements) shown += (shown.size() > 1 ? "," : "") + Shown(element);
      return shown + "]";
    }
  }
  return "?";
}

struct Outcome {
  TRespParser::Status status;
  std::string shown;  // the reply, or the problem
  // Sum of what Feed returned, so a test can tell whether the parser took the reply exactly.
  std::size_t used = 0;
};

// In one piece, or a byte at a time: either way the same outcome.
Outcome Parse(std::string_view bytes, const TReplyLimits& limits, bool bytewise) {
  TRespParser parser(limits);
  std::size_t used = 0;
  if (bytewise) {
    // Stops as soon as the parser has decided, leaving later bytes unfed. The loop advances only
    // by what Feed returns, so it relies on a parser in kMore taking the byte it is offered.
    while (used < bytes.size() && parser.State() == TRespParser::Status::kMore) {
      used += parser.Feed(bytes.substr(used, 1));
    }
  } else {
    used = parser.Feed(bytes);
  }
  switch (parser.State()) {
    // A braced list is evaluated left to right, so the state is read before Take() is called.
    case TRespParser::Status::kDone: return {parser.State(), Shown(parser.Take()), used};
    case TRespParser::Status::kBad: return {parser.State(), parser.Problem(), used};
    case TRespParser::Status::kMore: return {parser.State(), "", used};
  }
  return {};
}

TEST(RespParser, EveryFormParsesWholeOrByteByByte) {
  const struct {
    // A std::string, not a C string, because one case carries a NUL. That case passes its length
    // of 10: four header bytes, the four of the body, and the closing CR LF. The CR LF inside the
    // body must not end the string.
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"+OK\r\n", "+OK"},
      {"-ERR no such key\r\n", "-ERR no such key"},
      {":0\r\n", ":0"},
      {":-42\r\n", ":-42"},
      {":9223372036854775807\r\n", ":9223372036854775807"},
      {":-9223372036854775808\r\n", ":-9223372036854775808"},
      {"$9\r\n000000001\r\n", "$000000001"},
      {"$0\r\n\r\n", "$"},
      {std::string("$4\r\na\r\n\0\r\n", 10), std::string("$a\r\n\0", 5)},
      {"$-1\r\n", "nil"},
      {"*-1\r\n", "nil"},
      {"*0\r\n", "[]"},
      {"*2\r\n$1\r\na\r\n:5\r\n", "[$a,:5]"},
      {"*2\r\n*2\r\n$2\r\nid\r\n*2\r\n$1\r\nr\r\n$3\r\nrec\r\n*0\r\n", "[[$id,[$r,$rec]],[]]"},
      {"*3\r\n$-1\r\n-ERR inside\r\n+QUEUED\r\n", "[nil,-ERR inside,+QUEUED]"},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(c.bytes + (bytewise ? " (a byte at a time)" : ""));
      const Outcome outcome = Parse(c.bytes, kRoomy, bytewise);
      ASSERT_EQ(outcome.status, TRespParser::Status::kDone) << outcome.shown;
      EXPECT_EQ(outcome.shown, c.shown);
      // The closing CR LF counts as part of the reply, so nothing may be left over.
      EXPECT_EQ(outcome.used, c.bytes.size());
    }
  }
}

// A reply takes its own bytes only: the next one's stay for the next.
TEST(RespParser, PipelinedRepliesAreTakenOneAtATime) {
  const std::string bytes = "+OK\r\n:7\r\n*1\r\n$2\r\nab\r\n";
  std::string_view rest = bytes;
  std::vector<std::string> shown;
  while (!rest.empty()) {
    TRespParser parser(kRoomy);
    // The first Feed is offered all 21 bytes and must take only the 5 of "+OK", leaving 16 for the
    // next parser.
    rest.remove_prefix(parser.Feed(rest));
    // ASSERT leaves the test at once, so a parser that takes nothing and stays undecided cannot
    // keep this loop running.
    ASSERT_EQ(parser.State(), TRespParser::Status::kDone);
    shown.push_back(Shown(parser.Take()));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"+OK", ":7", "[$ab]"}));
}

TEST(RespParser, IncompleteRepliesWaitForMore) {
  // Cuts at different stages: before the type, inside a line or its ending, inside a string's
  // body, before its CR LF, and after one of two elements.
  for (const char* part : {"", "+OK", "+OK\r", "$9\r\n0000", "$9\r\n000000001", "$9\r\n000000001\r", "*2\r\n:1\r\n"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(Parse(part, kRoomy, false).status, TRespParser::Status::kMore);
  }
}

// Refused at the header that claims too much, before its body comes: the
// parser never holds more than its bounds.
TEST(RespParser, BoundsAndMalformedRepliesAreRefused) {
  // With no depth and no elements allowed, "*2147483647" breaks both bounds, and the depth is the
  // one reported.
  const TReplyLimits hit{4096, 0, 0, 1024};
  const TReplyLimits flat{256, 4, 1, 16};
  // Elements are counted over the whole reply, not per array: "*60" then "*5" claims 65 against
  // 64, and 2 + 3 passes 4. The "$1000" string fits its own bound, but its 7 header bytes and
  // closing CR LF would bring the reply to 1009, over 1000.
  const struct {
    std::string bytes;
    TReplyLimits limits;
    std::string problem;
  } cases[] = {
      {"*2147483647\r\n", hit, "arrays nested deeper than 0"},
      {"*2147483647\r\n", kRoomy, "more than 64 elements"},
      {"*3\r\n:1\r\n*2\r\n:1\r\n:2\r\n", flat, "arrays nested deeper than 1"},
      {"*60\r\n*5\r\n", kRoomy, "more than 64 elements"},
      {"*2\r\n:1\r\n*3\r\n", TReplyLimits{256, 4, 2, 16}, "more than 4 elements"},
      {"**\r\n", kRoomy, "array length of no known form"},
      {"*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", kRoomy, "arrays nested deeper than 3"},
      {"$1073741824\r\n", hit, "a string of 1073741824 bytes, more than the 1024"},
      {"$17\r\n", flat, "a string of 17 bytes, more than the 16"},
      {"$1000\r\n", TReplyLimits{1000, 0, 0, 1000}, "a reply longer than 1000 bytes"},
      {"+" + std::string(300, 'x'), flat, "a reply longer than 256 bytes"},
      {"$99999999999999999999\r\n", hit, "string length of no known form"},
      {"$-2\r\n", hit, "string length of no known form"},
      {"$+5\r\n", hit, "string length of no known form"},
      {"$05\r\n", hit, "string length of no known form"},
      {"$\r\n", hit, "string length of no known form"},
      {":12a\r\n", hit, "integer reply of no integer form"},
      {":9223372036854775808\r\n", hit, "integer reply of no integer form"},
      {":-9223372036854775809\r\n", hit, "integer reply of no integer form"},
      {":-0\r\n", hit, "integer reply of no integer form"},
      {":\r\n", hit, "integer reply of no integer form"},
      {"$3\r\nabcd\r\n", hit, "a string not ended by CR LF"},
      {"+OK\n", hit, "a line not ended by CR LF"},
      {"+O\rK\r\n", hit, "a CR inside a line"},
      {"\r\n", hit, "an empty line"},
      {"<b>xss</b>\r\n", hit, "no known type (0x3c)"},
      {"HTTP/1.1 400 Bad Request\r\n", hit, "no known type (0x48)"},
      {"%1\r\n", kRoomy, "no known type (0x25)"},  // RESP3, never asked for
      {"_\r\n", kRoomy, "no known type (0x5f)"},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      // Cut to 40 characters so the case of 300 x's doesn't flood the trace.
      SCOPED_TRACE(c.bytes.substr(0, 40) + (bytewise ? " (a byte at a time)" : ""));
      const Outcome outcome = Parse(c.bytes, c.limits, bytewise);
      ASSERT_EQ(outcome.status, TRespParser::Status::kBad) << outcome.shown;
      // Only a part of the message has to match, so the parser may put other words around it.
      EXPECT_NE(outcome.shown.find(c.problem), std::string::npos) << outcome.shown;
      // The problem stays on one line even when the refused input has line ends in it.
      EXPECT_EQ(outcome.shown.find('\n'), std::string::npos);
    }
  }
}

// Exactly at each bound is still a reply.
TEST(RespParser, AReplyAtItsBoundsIsTaken) {
  // The first case fills the 4-byte string bound. The second reaches three bounds at once: 2 + 1
  // elements, two levels and a 4-byte string. The third is 1 + 29 + 2 = 32 bytes, the whole
  // reply's bound.
  const TReplyLimits limits{32, 3, 2, 4};
  const std::string cases[] = {"$4\r\nabcd\r\n", "*2\r\n*1\r\n$4\r\nabcd\r\n:1\r\n", "+" + std::string(29, 'x') + "\r\n"};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    // The second Parse runs only when the check fails, to print the problem.
    EXPECT_EQ(Parse(bytes, limits, false).status, TRespParser::Status::kDone) << Parse(bytes, limits, false).shown;
  }
}

TEST(RespParser, IntegersOfRespForm) {
  // The last entry is 2 to the 64th, which would wrap to 0 in unsigned 64-bit arithmetic, so it
  // must be refused as out of range and not read as zero.
  const struct {
    const char* text;
    bool ok;
    long long value;
  } cases[] = {{"0", true, 0},         {"7", true, 7},           {"-1", true, -1},      {"10", true, 10},
               {"", false, 0},         {"-", false, 0},          {"+1", false, 0},      {"01", false, 0},
               {" 1", false, 0},       {"1 ", false, 0},         {"1e3", false, 0},     {"-0", false, 0},
               {"18446744073709551616", false, 0}};
  for (const auto& c : cases) {
    long long value = 0;
    EXPECT_EQ(ParseRespInteger(c.text, value), c.ok) << c.text;
    // The value is compared only on success; what a refusal leaves in it is not tested.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvexap
