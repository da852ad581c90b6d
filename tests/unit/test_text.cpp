// The class library's text helpers: character classes, digits, hexadecimal,
// percent escapes, atol's reading and octal modes.
#include "classlib/text.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tolvexap {
namespace {

TEST(TextTest, CharacterClassesAreAsciiOnly) {
  struct Case {
    char c;
    bool digit, alpha, space;
  };
  const Case cases[] = {
      {'0', true, false, false},  {'9', true, false, false},  {'a', false, true, false}, {'Z', false, true, false},
      {' ', false, false, true},  {'\t', false, false, true}, {'\v', false, false, true}, {'\r', false, false, true},
      {'/', false, false, false}, {':', false, false, false}, {'\0', false, false, false},
      {'\xe9', false, false, false},  // no locale makes a Latin-1 letter count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDigit(c.c), c.digit) << int(c.c);
    EXPECT_EQ(IsAlpha(c.c), c.alpha) << int(c.c);
    EXPECT_EQ(IsAlnum(c.c), c.digit || c.alpha) << int(c.c);
    EXPECT_EQ(IsCSpace(c.c), c.space) << int(c.c);
  }
  const struct {
    std::string_view text;
    bool digits;
  } texts[] = {{"0", true}, {"0123456789", true}, {"", false}, {"12a", false}, {" 1", false}, {"-1", false}};
  for (const auto& t : texts) EXPECT_EQ(IsDigits(t.text), t.digits) << t.text;
}

TEST(TextTest, DigitsAreZeroPaddedAndCutOnlyWhenTheWidthIsFixed) {
  const struct {
    std::uint64_t value;
    std::size_t width;
    std::string fixed;
    std::string padded;
  } cases[] = {
      {0, 1, "0", "0"},
      {7, 2, "07", "07"},
      {2026, 4, "2026", "2026"},
      {12345, 3, "345", "12345"},
      {0, 0, "", "0"},
      {999999999, 9, "999999999", "999999999"},
      {std::numeric_limits<std::uint64_t>::max(), 2, "15", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    std::string fixed(c.width, '?');
    FormatDigits(c.value, fixed.data(), c.width);
    EXPECT_EQ(fixed, c.fixed) << c.value;
    std::string padded = "x";
    AppendZeroPadded(padded, c.value, c.width);
    EXPECT_EQ(padded, "x" + c.padded) << c.value;
  }
}

TEST(TextTest, HexDigitsBothWays) {
  std::string lower;
  std::string upper;
  for (const unsigned char byte : std::initializer_list<unsigned char>{0x00, 0x0a, 0x7f, 0xab, 0xff}) {
    AppendHexByte(lower, byte);
    AppendHexByte(upper, byte, kUpperHexDigits);
  }
  EXPECT_EQ(lower, "000a7fabff");
  EXPECT_EQ(upper, "000A7FABFF");
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {'%', -1}, {' ', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexValue(c.c), c.value) << c.c;
}

TEST(TextTest, PercentDecodingTakesWholeEscapesOnly) {
  const struct {
    std::string_view text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%41%62c", "Abc"},
      {"a+b", "a+b"},
      {"%00", std::string(1, '\0')},  // decoded; a caller refuses it if it must
      {"%e9", "\xe9"},
      {"%", std::nullopt},
      {"a%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%2g", std::nullopt},
      {"100%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecoded(c.text), c.decoded) << c.text;
}

TEST(TextTest, ReadsLikeAtolAndSticksAtTheCeiling) {
  const struct {
    std::string_view text;
    std::int64_t ceiling;
    bool negative;
    std::int64_t magnitude;
    bool digits;
  } cases[] = {
      {"42", 1000, false, 42, true},
      {"  \t\n+17x", 1000, false, 17, true},
      {"-5", 1000, true, 5, true},
      {"- 5", 1000, true, 0, false},  // no space after the sign
      {"", 1000, false, 0, false},
      {"abc", 1000, false, 0, false},
      {"000123", 1000, false, 123, true},
      {"-0", 1000, true, 0, true},
      {"1001", 1000, false, 1000, true},
      {"99999999999999999999999", 2147483648, false, 2147483648, true},
      {"4294967301", 2147483648, false, 2147483648, true},  // never wraps round to 5
      {std::string_view("12\0" "3", 4), 1000, false, 12, true},
      {"--1", 1000, true, 0, false},
  };
  for (const auto& c : cases) {
    const TAtolReading reading = ReadLikeAtol(c.text, c.ceiling);
    EXPECT_EQ(reading.negative, c.negative) << c.text;
    EXPECT_EQ(reading.magnitude, c.magnitude) << c.text;
    EXPECT_EQ(reading.digits, c.digits) << c.text;
  }
}

TEST(TextTest, ModesInOctalAsPrintfWritesThem) {
  const struct {
    unsigned mode;
    const char* text;
  } cases[] = {{0, "0000"}, {0600, "0600"}, {0644, "0644"}, {07, "0007"}, {04755, "04755"}, {0100644, "0644"}};
  for (const auto& c : cases) EXPECT_EQ(OctalMode(c.mode), c.text) << c.mode;
}

}  // namespace
}  // namespace tolvexap
