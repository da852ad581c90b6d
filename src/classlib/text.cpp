/*
 * Turns numbers into decimal, octal and hexadecimal text, and parses digits and percent escapes
 * byte by byte. AppendZeroPadded makes the room and FormatDigits fills it from the right;
 * PercentDecoded reads its digit pairs through HexValue.
 */
#include "classlib/text.h"

#include <algorithm>
#include <cstdio>

namespace tolvexap {

bool IsDigits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit); }

void FormatDigits(std::uint64_t value, char* out, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void AppendZeroPadded(std::string& out, std::uint64_t value, std::size_t width) {
  std::size_t digits = 1;
  for (std::uint64_t rest = value / 10; rest != 0; rest /= 10) ++digits;
  const std::size_t at = out.size();
  // FormatDigits cuts to the width it is given, so the room is the larger of the two counts: 1234
  // at width 3 takes four.
  out.resize(at + std::max(digits, width));
  FormatDigits(value, out.data() + at, out.size() - at);
}

void AppendHexByte(std::string& out, unsigned char byte, std::string_view digits) {
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the '%' is at 1, and 1 + 2 reaches the size,
    // 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

TAtolReading ReadLikeAtol(std::string_view text, std::int64_t ceiling) {
  TAtolReading reading;
  std::size_t at = 0;
  while (at < text.size() && IsCSpace(text[at])) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    reading.negative = text[at] == '-';
    ++at;
  }
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    reading.digits = true;
    reading.magnitude = reading.magnitude * 10 + (text[at] - '0');
    // Clamping after every digit keeps the next multiplication small, provided ten times the
    // ceiling plus nine fits in a signed 64-bit integer. With ceiling 100, "1234" goes 1, 12, 100,
    // 100.
    if (reading.magnitude > ceiling) reading.magnitude = ceiling;
  }
  return reading;
}

std::string OctalMode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", mode & 07777);
  return text;
}

}  // namespace tolvexap
