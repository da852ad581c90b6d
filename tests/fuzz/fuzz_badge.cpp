// The badge's query (label=, color=) over any bytes, through to its SVG.
// Beyond "no crash": the colour is six lower-case hex digits; the label is
// the first label='s value decoded and cleaned by the one rule (or the
// default), valid UTF-8 of XML characters without controls, at most 40
// characters, a fixed point of the cleaning; the SVG is well-formed XML
// whose title reads back as the label and the count; the width stays
// within what 40 of the font's widest characters take.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/text.h"
#include "counter/badge.h"
#include "web/webrequest.h"

namespace {

using tolvexap::TBadgeOptions;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_badge: %s\n", what);
  std::abort();
}

// Code points of strict UTF-8, or nothing.
std::optional<std::vector<char32_t>> Decode(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < s.size();) {
    const auto lead = static_cast<unsigned char>(s[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4                 ? 4
                                                                              : 0;
    if (length == 0 || s.size() - at < length) return std::nullopt;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(s[at + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    out.push_back(code);
    at += length;
  }
  return out;
}

// The reference reading of the first label= field.
std::string ExpectedLabel(const tolvexap::TStrings& fields) {
  for (const std::string& field : fields) {
    if (field.compare(0, 6, "label=") != 0) continue;
    const std::string_view raw = std::string_view(field).substr(6);
    const std::optional<std::string> decoded = tolvexap::PercentDecoded(raw);
    const std::string clean = tolvexap::BadgeLabel(decoded ? *decoded : std::string(raw));
    return clean.empty() ? std::string(tolvexap::kDefaultBadgeLabel) : clean;
  }
  return std::string(tolvexap::kDefaultBadgeLabel);
}

// A strict reader of the XML the badge is made of: elements, quoted
// attributes, text, the five predefined entities. Returns the unescaped
// text of the first <title>, or fails.
class XmlCheck {
 public:
  explicit XmlCheck(std::string_view text) : text_(text) {}

  std::string Title() {
    if (!Element() || at_ != text_.size()) Fail("the SVG is not one well-formed element");
    return title_;
  }

 private:
  bool Unescape(char end, std::string& out) {
    while (at_ < text_.size() && text_[at_] != end) {
      const char c = text_[at_++];
      if (c == '<' || c == '>') return false;
      if (c != '&') {
        out += c;
        continue;
      }
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
      bool known = false;
      for (const auto& [name, value] : kEntities) {
        if (text_.substr(at_, name.size()) == name) {
          out += value;
          at_ += name.size();
          known = true;
          break;
        }
      }
      if (!known) return false;
    }
    return at_ < text_.size();
  }
  std::string Name() {
    const std::size_t start = at_;
    while (at_ < text_.size() && (tolvexap::IsAlnum(text_[at_]) || text_[at_] == '-' || text_[at_] == ':')) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }
  bool Element() {
    if (text_.substr(at_, 1) != "<") return false;
    ++at_;
    const std::string name = Name();
    if (name.empty()) return false;
    while (at_ < text_.size() && text_[at_] == ' ') {
      ++at_;
      if (Name().empty() || text_.substr(at_, 2) != "=\"") return false;
      at_ += 2;
      std::string value;
      if (!Unescape('"', value)) return false;
      ++at_;
    }
    if (text_.substr(at_, 2) == "/>") {
      at_ += 2;
      return true;
    }
    if (text_.substr(at_, 1) != ">") return false;
    ++at_;
    std::string content;
    for (;;) {
      if (text_.substr(at_, 2) == "</") break;
      if (text_.substr(at_, 1) == "<") {
        if (!Element()) return false;
      } else if (!Unescape('<', content)) {
        return false;
      }
    }
    at_ += 2;
    if (Name() != name || text_.substr(at_, 1) != ">") return false;
    ++at_;
    if (name == "svg" && text_.substr(at_, 1) == "\n") ++at_;
    if (name == "title" && !seen_title_) {
      seen_title_ = true;
      title_ = content;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool seen_title_ = false;
  std::string title_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const tolvexap::TStrings fields = tolvexap::SplitQueryFields(query);
  const TBadgeOptions options = tolvexap::ReadBadgeOptions(fields);

  if (options.color.size() != 6) Fail("the colour is not six digits");
  for (const char c : options.color) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) Fail("the colour is not lower-case hex");
  }

  if (options.label != ExpectedLabel(fields)) Fail("the label is not the first label= read by the rule");
  const std::optional<std::vector<char32_t>> codes = Decode(options.label);
  if (!codes) Fail("the label is not UTF-8");
  if (codes->empty() || codes->size() > tolvexap::kBadgeLabelLimit) Fail("the label is empty or too long");
  for (const char32_t code : *codes) {
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xFFFE || code == 0xFFFF) {
      Fail("the label holds a character XML or a picture cannot take");
    }
  }
  if (tolvexap::BadgeLabel(options.label) != options.label) Fail("cleaning the label again changes it");

  const std::string count = tolvexap::BadgeCount("000000042");
  const std::string svg = tolvexap::BadgeSvg(options, count);
  if (XmlCheck(svg).Title() != options.label + ": " + count) Fail("the title does not read back");
  // 40 of the widest advance (3554 units) at 11 px, two paddings, the count's half.
  constexpr int kWidest = (40 * 3554 * 11 + 2047) / 2048 + 12;
  if (tolvexap::BadgeTextWidth(options.label) + 12 > kWidest) Fail("the label's half is wider than 40 characters");
  return 0;
}
