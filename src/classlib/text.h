// Small text helpers, ASCII only and free of the locale: character classes,
// decimal digits, hexadecimal, percent escapes, atol's reading, modes in
// octal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvexap {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
// isspace in the C locale: space, \t, \n, \v, \f, \r.
constexpr bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// At least one character, and only decimal digits.
bool IsDigits(std::string_view text);

// The low `width` decimal digits of `value`, zero-padded, into out[0..width).
void FormatDigits(std::uint64_t value, char* out, std::size_t width);
// `value` in decimal, zero-padded to at least `width` digits; never cut.
void AppendZeroPadded(std::string& out, std::uint64_t value, std::size_t width);

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
// Two hexadecimal digits of `byte`, from `digits` (one of the two above).
void AppendHexByte(std::string& out, unsigned char byte, std::string_view digits = kLowerHexDigits);
// The value of one hexadecimal digit of either case, -1 for any other byte.
int HexValue(char c);
// Every %XX replaced by its byte; nullopt when a '%' is not followed by two
// hexadecimal digits. Nothing else is changed ('+' stays '+').
std::optional<std::string> PercentDecoded(std::string_view text);

// atol's reading of `text`: C spaces skipped, an optional sign, then decimal
// digits up to the first other byte. The magnitude sticks at `ceiling`
// (>= 0) instead of overflowing. No digits read as 0.
struct TAtolReading {
  bool negative = false;
  std::int64_t magnitude = 0;
  bool digits = false;  // at least one was read
};
TAtolReading ReadLikeAtol(std::string_view text, std::int64_t ceiling);

// A file mode's permission bits as "0%03o" writes them: "0644", "04755".
std::string OctalMode(unsigned mode);

}  // namespace tolvexap
