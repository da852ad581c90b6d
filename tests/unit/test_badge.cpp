// The badge: its query, its label's cleaning, its widths from the font's
// metrics, and the SVG built from them.
#include "counter/badge.h"

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counter/badgefont.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

// Checks the badge from the query to the finished SVG, mostly with tables of input and expected
// output. The steps are tested apart first: options, label cleaning, font table, text width and
// count. The SVG tests then rely on BadgeTextWidth for the sizes they expect, so a wrong width
// table shows in the width test rather than there. No state is shared between the tests.
TEST(BadgeOptions, LabelAndColourFromTheQuery) {
  struct Case {
    const char* query;
    const char* label;
    const char* color;
  };
  // A colour counts only as six hex digits without '#', and comes back in lower case. The row with
  // %23 decodes to a leading '#', which makes seven characters, so it gets the default like the
  // other misfits.
  const Case cases[] = {
      {"7", "hits", "44cc11"},
      {"7&label=visits", "visits", "44cc11"},
      {"7&label=page%20views&color=007EC6", "page views", "007ec6"},
      {"label=first&7", "first", "44cc11"},                    // field 0 may hold it too
      {"7&label=a&label=b&color=ff0000&color=00ff00", "a", "ff0000"},  // the first of each
      {"7&label=", "hits", "44cc11"},                          // nothing left: the default
      {"7&label=%", "%", "44cc11"},                            // not decodable: as given
      {"7&label=100%25+off", "100%+off", "44cc11"},            // '+' stays
      {"7&label=%01%1F%7F", "hits", "44cc11"},                 // only controls: the default
      {"7&labelx=no&xlabel=no", "hits", "44cc11"},
      {"7&color=abc", "hits", "44cc11"},
      {"7&color=4c1", "hits", "44cc11"},
      {"7&color=1234567", "hits", "44cc11"},
      {"7&color=12345g", "hits", "44cc11"},
      {"7&color=%2312ab34", "hits", "44cc11"},
      {"7&color=", "hits", "44cc11"},
      {"7&color", "hits", "44cc11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const TBadgeOptions options = ReadBadgeOptions(SplitQueryFields(c.query));
    EXPECT_EQ(options.label, c.label);
    EXPECT_EQ(options.color, c.color);
  }
}

TEST(BadgeLabel, IsCleanedToXmlCharactersAndCutAtACharacter) {
  struct Case {
    std::string raw;
    std::string clean;
  };
  // Two bytes for each character, so a limit counted in bytes would cut this label at 20
  // characters instead of 40.
  const std::string forty_e_acute = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
    return s;
  }();
  const Case cases[] = {
      {"a\tb\nc\rd\x1b[31me\x7f", "abcd[31me"},
      {"x\xC2\x85y", "xy"},                                        // C1 control (NEL)
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // no UTF-8: U+FFFD each
      {"\xC3", "\xEF\xBF\xBD"},                                    // cut short
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // a surrogate
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},                            // U+FFFF is no XML character
      {"<a href=\"x\">&'", "<a href=\"x\">&'"},                    // escaped later, not here
      {std::string(41, 'a'), std::string(40, 'a')},
      {forty_e_acute + "\xC3\xA9", forty_e_acute},                 // 40 characters, 80 bytes
      {std::string(39, 'a') + "\xF0\x9F\x98\x80" + "z", std::string(39, 'a') + "\xF0\x9F\x98\x80"},
      {std::string(10 * 1024, 'W'), std::string(40, 'W')},
      {std::string("a\0b", 3), "ab"},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes so that the 10 KB row does not flood a failure message.
    SCOPED_TRACE(c.raw.substr(0, 60));
    EXPECT_EQ(BadgeLabel(c.raw), c.clean);
  }
}

TEST(BadgeFont, RunsAreSortedAndApart) {
  // Without this an empty table would pass, as the loop below would never run.
  ASSERT_GT(kBadgeFontRunCount, 0u);
  for (std::size_t i = 0; i < kBadgeFontRunCount; ++i) {
    EXPECT_GT(kBadgeFontRuns[i].count, 0u);
    if (i > 0) {
      // Equality is allowed: a run may begin right where the one before it ends, but not overlap
      // it.
      EXPECT_GE(kBadgeFontRuns[i].first, kBadgeFontRuns[i - 1].first + kBadgeFontRuns[i - 1].count) << i;
    }
  }
}

TEST(BadgeTextWidth, SumsTheFontsAdvancesAndRoundsUp) {
  struct Case {
    const char* text;
    int width;
  };
  // DejaVu Sans at 11 px, 2048 units an em: h 1298, i 569, t 803, s 1067,
  // digits 1303, W 2025, a combining acute 0.
  const Case cases[] = {
      {"", 0},
      {"hits", 21},                   // 3737 units: 20.07 px
      {"0", 7},                       // 6.998 px
      {"0123456789", 70},             // 69.98 px
      {"WWWW", 44},                   // 43.5 px
      {"e\xCC\x81", 7},               // e (1260) and U+0301 (0)
      {"\xE6\x97\xA5", 11},           // not in the font: one em
      {"\xEA\xB0\x80", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The sum is rounded up once, not each character. For "hits", 3737 * 11 / 2048 is 20.07, so
    // 21; rounding each letter up first would give 7 + 4 + 5 + 6 = 22.
    EXPECT_EQ(BadgeTextWidth(c.text), c.width);
  }
}

TEST(BadgeCount, DropsLeadingZeros) {
  // All zeros must still leave one digit, not an empty text.
  EXPECT_EQ(BadgeCount("000000000"), "0");
  EXPECT_EQ(BadgeCount("000000042"), "42");
  EXPECT_EQ(BadgeCount("100000000"), "100000000");
  EXPECT_EQ(BadgeCount("999999999"), "999999999");
}

// The pattern needs a first group that captures digits. No match gives -1, which no real width or
// offset equals, so the caller's comparison fails.
int Attribute(const std::string& svg, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(svg, match, std::regex(pattern))) return -1;
  return std::stoi(match[1]);
}

TEST(BadgeSvg, HalvesFitTheirTextsAndTheLabelIsEscaped) {
  TBadgeOptions options;
  options.label = "<b>&\"'";
  options.color = "abcdef";
  const std::string svg = BadgeSvg(options, "1234");
  // Each half is its text's width plus 12 pixels. The second half must start where the first ends,
  // which the x check below compares with the same label_width.
  const int label_width = BadgeTextWidth(options.label) + 12;
  const int count_width = BadgeTextWidth("1234") + 12;
  EXPECT_EQ(Attribute(svg, "^<svg [^>]*width=\"(\\d+)\""), label_width + count_width);
  EXPECT_EQ(Attribute(svg, "<rect width=\"(\\d+)\" height=\"20\" fill=\"#555\"/>"), label_width);
  EXPECT_EQ(Attribute(svg, "<rect x=\"\\d+\" width=\"(\\d+)\" height=\"20\" fill=\"#abcdef\"/>"), count_width);
  EXPECT_EQ(Attribute(svg, "<rect x=\"(\\d+)\" width=\"\\d+\" height=\"20\" fill=\"#abcdef\"/>"), label_width);
  EXPECT_NE(svg.find(">&lt;b&gt;&amp;&quot;&apos;</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("aria-label=\"&lt;b&gt;&amp;&quot;&apos;: 1234\""), std::string::npos);
  // The checks above find the escaped copies; this one makes sure that no raw copy of the label's
  // tag stands elsewhere.
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  EXPECT_NE(svg.find("font-family=\"'DejaVu Sans',sans-serif\""), std::string::npos);
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
}

TEST(BadgeSvg, BadgesOfOneSizeShareIdsAndOthersDoNot) {
  // Inline in one page, an id must name the same outline wherever it is used.
  TBadgeOptions narrow;
  TBadgeOptions wide;
  wide.label = "a much longer label";
  const auto outline = [](const std::string& svg) {
    std::smatch match;
    std::regex_search(svg, match, std::regex("<clipPath id=\"([^\"]+)\"><rect width=\"(\\d+)\""));
    // The strings are copied out before the temporary SVG behind the match is gone. Without a
    // match both are empty, and the EXPECT_NE checks below then fail.
    return std::make_pair(match[1].str(), match[2].str());
  };
  const auto [narrow_id, narrow_width] = outline(BadgeSvg(narrow, "5"));
  const auto [wide_id, wide_width] = outline(BadgeSvg(wide, "5"));
  // "5" and "6" have the same advance in the font, so only the text differs and the outline, with
  // its id, must stay the same.
  const auto [other_id, other_width] = outline(BadgeSvg(narrow, "6"));
  EXPECT_NE(narrow_id, wide_id);
  EXPECT_NE(narrow_width, wide_width);
  EXPECT_EQ(narrow_id, other_id);
  EXPECT_EQ(narrow_width, other_width);
}

}  // namespace
}  // namespace tolvexap
