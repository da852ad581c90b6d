/*
 * Draws a counter value as a two-part SVG badge, a label on the left and the count on the right.
 * ReadBadgeOptions picks label and colour out of "key=value" fields, and BadgeCount strips the
 * count's leading zeros. BadgeSvg then measures both texts, sizes the halves from them and writes
 * the markup. Cleaning and measuring share one UTF-8 decoder, so both split a text into the same
 * characters.
 */
#include "counter/badge.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "classlib/text.h"
#include "counter/badgefont.h"

namespace tolvexap {
namespace {

// The picture's fixed measures, in CSS pixels.
constexpr int kHeight = 20;
constexpr int kFontSize = 11;
constexpr int kPadding = 6;  // each side of a text
constexpr int kCornerRadius = 3;
constexpr std::string_view kLabelFill = "555";
constexpr std::string_view kFontFamily = "'DejaVu Sans',sans-serif";
constexpr std::string_view kSheenId = "tolvexap-badge-sheen";

constexpr char32_t kReplacement = 0xFFFD;

// The length is 1 even for a malformed byte, so a loop that steps by it always moves on and ends.
struct TDecoded {
  char32_t code;
  std::size_t length;  // bytes taken, at least 1
};

// The character at s[at], or U+FFFD for one byte that begins none.
TDecoded DecodeAt(std::string_view s, std::size_t at) {
  // The caller must pass an at below s.size(), because the lead byte is read before any length
  // check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  // The range allowed for the second byte; some leads narrow it below, while later bytes may use
  // all of 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    // A second byte below 0x90 would spell a code under U+10000, which has a shorter form.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Bytes 80 to C1 and F5 to FF end here: continuation bytes without a lead, leads of overlong
    // pairs, and leads of codes past U+10FFFF.
    return {kReplacement, 1};
  }
  if (s.size() - at < length) return {kReplacement, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    // Only the lead is given up on a mismatch, so the byte that did not fit is tried next as a
    // start of its own.
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {kReplacement, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (next & 0x3Fu);
  }
  return {code, length};
}

// Expects a code that came from DecodeAt, so it does not check for surrogates or values above
// U+10FFFF.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool IsControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// What XML 1.0 allows besides the controls: U+FFFE and U+FFFF are not.
bool IsXmlCharacter(char32_t code) { return code != 0xFFFE && code != 0xFFFF; }

// Binary search for the last run that starts at or before the code, so the runs must be sorted by
// first and must not overlap. A code that falls in no run counts as one em wide.
int Advance(char32_t code) {
  const TAdvanceRun* end = kBadgeFontRuns + kBadgeFontRunCount;
  const TAdvanceRun* run =
      std::upper_bound(kBadgeFontRuns, end, code, [](char32_t c, const TAdvanceRun& r) { return c < r.first; });
  if (run != kBadgeFontRuns) {
    --run;
    if (code - run->first < run->count) return run->advance;
  }
  return kBadgeFontUnitsPerEm;
}

// Quotes are escaped too, because BadgeSvg puts the same text inside an attribute as well as
// between tags.
void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// A half's centre in tenths of a pixel, written as "12" or "12.5".
std::string Centre(int left, int width) {
  // Integer tenths avoid floating-point text: left 41 and width 19 give 410 + 95 = 505, written
  // "50.5".
  const int tenths = left * 10 + width * 5;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// The size test also keeps field[key.size()] in range. "label=" yields an empty value, "label"
// alone yields nullopt.
std::optional<std::string_view> ValueOf(std::string_view field, std::string_view key) {
  if (field.size() <= key.size() || field.substr(0, key.size()) != key || field[key.size()] != '=') {
    return std::nullopt;
  }
  return field.substr(key.size() + 1);
}

bool IsColor(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return HexValue(c) >= 0; });
}

}  // namespace

// The limit counts characters kept, not bytes, and dropped controls do not use it up. Malformed
// bytes come out as U+FFFD, so the result is well-formed UTF-8.
std::string BadgeLabel(std::string_view raw) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < raw.size() && characters < kBadgeLabelLimit;) {
    const TDecoded decoded = DecodeAt(raw, at);
    at += decoded.length;
    if (IsControl(decoded.code)) continue;
    AppendUtf8(out, IsXmlCharacter(decoded.code) ? decoded.code : kReplacement);
    ++characters;
  }
  return out;
}

TBadgeOptions ReadBadgeOptions(const TStrings& fields) {
  TBadgeOptions options;
  bool label_seen = false;
  bool color_seen = false;
  for (const std::string& field : fields) {
    if (const auto label = ValueOf(field, "label"); label && !label_seen) {
      // The first label field settles the matter even if it cleans to nothing; a later one is
      // ignored and the default stays. The colour follows the same rule.
      label_seen = true;
      const std::optional<std::string> decoded = PercentDecoded(*label);
      // Text with a broken escape is taken undecoded, so "50%" still shows as "50%".
      std::string cleaned = BadgeLabel(decoded ? std::string_view(*decoded) : *label);
      if (!cleaned.empty()) options.label = std::move(cleaned);
    } else if (const auto color = ValueOf(field, "color"); color && !color_seen) {
      color_seen = true;
      if (IsColor(*color)) {
        options.color.clear();
        // IsColor has passed every character, so HexValue is never -1 here. Upper case folds to
        // lower: "4C1D0A" becomes "4c1d0a".
        for (const char c : *color) options.color += kLowerHexDigits[static_cast<std::size_t>(HexValue(c))];
      }
    }
  }
  return options;
}

int BadgeTextWidth(std::string_view utf8) {
  std::int64_t units = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const TDecoded decoded = DecodeAt(utf8, at);
    at += decoded.length;
    units += Advance(decoded.code);
  }
  const std::int64_t scaled = units * kFontSize;
  // Rounds up once, after summing, so the box is not narrower than the measured text. With an em
  // of 1000 units, 2500 units at size 11 give 27.5, hence 28.
  return static_cast<int>((scaled + kBadgeFontUnitsPerEm - 1) / kBadgeFontUnitsPerEm);
}

// "000120" becomes "120"; an empty or all-zero text becomes "0".
std::string BadgeCount(std::string_view counter_text) {
  const std::size_t first = counter_text.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(counter_text.substr(first));
}

std::string BadgeSvg(const TBadgeOptions& options, std::string_view count) {
  // Measured before escaping, since "&amp;" is drawn as a single character.
  const int label_width = BadgeTextWidth(options.label) + 2 * kPadding;
  const int count_width = BadgeTextWidth(count) + 2 * kPadding;
  const std::string width = std::to_string(label_width + count_width);
  const std::string height = std::to_string(kHeight);
  // Badges put inline in one page share one id space: an id names the same
  // definition in every badge that uses it.
  const std::string outline = "tolvexap-badge-outline-" + width;
  std::string label;
  AppendEscaped(label, options.label);
  std::string title = label;
  title += ": ";
  AppendEscaped(title, count);

  std::string svg;
  // The escaped label appears four times: in aria-label, in title, and in the shadow and the text
  // itself.
  svg.reserve(1024 + 4 * label.size());
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height + "\" viewBox=\"0 0 " +
         width + " " + height + "\" role=\"img\" aria-label=\"" + title + "\">";
  svg += "<title>" + title + "</title>";
  // A faint sheen from top to bottom over both halves.
  svg += "<linearGradient id=\"" + std::string(kSheenId) + "\" x2=\"0\" y2=\"100%\"><stop offset=\"0\" "
         "stop-color=\"#bbb\" stop-opacity=\".1\"/><stop offset=\"1\" stop-opacity=\".1\"/></linearGradient>";
  // The rounded outline stays smooth; the halves inside it meet on a pixel edge.
  svg += "<clipPath id=\"" + outline + "\"><rect width=\"" + width + "\" height=\"" + height + "\" rx=\"" +
         std::to_string(kCornerRadius) + "\" fill=\"#fff\"/></clipPath>";
  // The clip rounds the outer corners of the plain rectangles drawn inside this group.
  svg += "<g clip-path=\"url(#" + outline + ")\" shape-rendering=\"crispEdges\">";
  svg += "<rect width=\"" + std::to_string(label_width) + "\" height=\"" + height + "\" fill=\"#" +
         std::string(kLabelFill) + "\"/>";
  // The colour goes in unescaped, so whoever fills the options must keep it to hexadecimal digits,
  // as ReadBadgeOptions does.
  svg += "<rect x=\"" + std::to_string(label_width) + "\" width=\"" + std::to_string(count_width) + "\" height=\"" +
         height + "\" fill=\"#" + options.color + "\"/>";
  svg += "<rect width=\"" + width + "\" height=\"" + height + "\" fill=\"url(#" + std::string(kSheenId) + ")\"/></g>";
  svg += "<g fill=\"#fff\" text-anchor=\"middle\" font-family=\"" + std::string(kFontFamily) + "\" font-size=\"" +
         std::to_string(kFontSize) + "\">";
  // Each text twice: a dark copy one pixel lower is its shadow.
  const auto texts = [&](const std::string& x, const std::string& text) {
    // Both arguments go in as they are, so the text must already be escaped. The shadow is hidden
    // from screen readers, which would otherwise meet the text twice.
    svg += "<text x=\"" + x + "\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\" aria-hidden=\"true\">" + text +
           "</text>";
    svg += "<text x=\"" + x + "\" y=\"14\">" + text + "</text>";
  };
  texts(Centre(0, label_width), label);
  std::string escaped_count;
  AppendEscaped(escaped_count, count);
  // The right half starts where the left one ends, so its centre is offset by label_width.
  texts(Centre(label_width, count_width), escaped_count);
  svg += "</g></svg>\n";
  return svg;
}

}  // namespace tolvexap
