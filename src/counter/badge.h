// The badge: a counter's value as an SVG "label | count" picture, the label
// on a grey half, the count on a coloured one, each half as wide as its
// text in the badge's font (badgefont.h) and a whole number of pixels.
#pragma once

#include <string>
#include <string_view>

#include "web/webrequest.h"

namespace tolvexap {

inline constexpr std::string_view kDefaultBadgeLabel = "hits";
inline constexpr std::string_view kDefaultBadgeColor = "44cc11";
// In characters (code points), counted after decoding.
inline constexpr std::size_t kBadgeLabelLimit = 40;

struct TBadgeOptions {
  std::string label = std::string(kDefaultBadgeLabel);  // valid UTF-8 of XML characters, not yet escaped
  std::string color = std::string(kDefaultBadgeColor);  // six lower-case hex digits
};

// label= and color= of the query fields, the first of each: the label
// percent-decoded (taken as it is when that fails), cleaned (BadgeLabel)
// and the default when nothing is left of it; a colour that is not six
// hex digits is the default.
TBadgeOptions ReadBadgeOptions(const TStrings& fields);

// Text any XML parser takes: a byte that is no UTF-8 and a character XML
// forbids become U+FFFD, control characters are dropped, and the text is
// cut after kBadgeLabelLimit characters.
std::string BadgeLabel(std::string_view raw);

// The width of text in CSS pixels at the badge's font size, rounded up:
// the sum of the font's advances (kerning only narrows it), a character
// the font lacks taken as one em.
int BadgeTextWidth(std::string_view utf8);

// The nine-digit counter text without its leading zeros ("0" for zero).
std::string BadgeCount(std::string_view counter_text);

// The whole SVG document.
std::string BadgeSvg(const TBadgeOptions& options, std::string_view count);

}  // namespace tolvexap
