// Reading an SVG image back for the tests: a small XML reader that refuses
// anything not well formed, and a rasteriser for what a pixel picture
// needs (rect, and path with straight lines only), sampling each pixel at
// its centre with the nonzero rule as a browser fills.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvexap::testing {

// Turns SVG text into a grid of colours that a test can compare pixel by pixel. XmlReader::Parse
// builds a tree of XmlElement by recursive descent, with at_ as the one position its helpers move
// forward. Rasterise takes the svg root of such a tree and turns each child into outlines, either
// from a rect's corners or through ParsePathData. Winding then decides for each pixel centre
// whether the child covers it. Failures are reported by throwing std::runtime_error, not by a
// status.
struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<XmlElement> children;

  // An absent attribute gives nullopt, while one written with an empty value gives an empty
  // string, so a caller's value_or falls back only for the first.
  std::optional<std::string> Attribute(const std::string& key) const {
    const auto at = attributes.find(key);
    if (at == attributes.end()) return std::nullopt;
    return at->second;
  }
};

// Elements, attributes in double or single quotes, white space between
// elements; no text content, comments, declarations or entities beyond the
// five predefined ones. Throws std::runtime_error saying where it stopped.
class XmlReader {
 public:
  static XmlElement Parse(std::string_view text) {
    XmlReader reader(text);
    reader.SkipSpace();
    XmlElement root = reader.Element();
    reader.SkipSpace();
    // Element stops behind the root's end, so a second root or stray text shows up here as unread
    // bytes.
    if (reader.at_ != text.size()) reader.Fail("content after the root element");
    return root;
  }

 private:
  explicit XmlReader(std::string_view text) : text_(text) {}

  [[noreturn]] void Fail(const std::string& why) const {
    throw std::runtime_error("not well formed at byte " + std::to_string(at_) + ": " + why);
  }
  bool AtEnd() const { return at_ >= text_.size(); }
  // The end reads as '\0', which no caller looks for, so Expect fails there instead of reading
  // past the text.
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected '") + c + "'");
    ++at_;
  }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\n' || Peek() == '\t' || Peek() == '\r')) ++at_;
  }
  static bool NameChar(char c) {
    // The cast is needed because isalnum is undefined for a negative char, which a byte of a UTF-8
    // sequence can be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == ':' || c == '.';
  }
  std::string Name() {
    const std::size_t start = at_;
    if (AtEnd() || std::isalpha(static_cast<unsigned char>(Peek())) == 0) Fail("expected a name");
    while (!AtEnd() && NameChar(Peek())) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }
  std::string Value() {
    const char quote = Peek();
    if (quote != '"' && quote != '\'') Fail("attribute value not quoted");
    ++at_;
    std::string value;
    while (!AtEnd() && Peek() != quote) {
      const char c = text_[at_++];
      if (c == '<') Fail("'<' in an attribute value");
      if (c != '&') {
        value += c;
        continue;
      }
      // at_ is already past the '&'. With an amp reference starting at byte 0, at_ is 1 and
      // semicolon is 4, so the entity is the 3 bytes from 1 and reading goes on at 5.
      const std::size_t semicolon = text_.find(';', at_);
      if (semicolon == std::string_view::npos) Fail("unterminated reference");
      const std::string_view entity = text_.substr(at_, semicolon - at_);
      static const std::map<std::string_view, char> kEntities = {
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      const auto known = kEntities.find(entity);
      if (known == kEntities.end()) Fail("unknown entity");
      value += known->second;
      at_ = semicolon + 1;
    }
    Expect(quote);
    return value;
  }
  XmlElement Element() {
    Expect('<');
    XmlElement element;
    element.name = Name();
    for (;;) {
      // Remembers where the last name or value ended. The tag's end is tested first, so no space
      // is needed before '/' or '>', but two attributes run together, as in a="1"b="2", leave at_
      // unmoved and fail.
      const std::size_t before = at_;
      SkipSpace();
      if (Peek() == '/') {
        ++at_;
        Expect('>');
        return element;
      }
      if (Peek() == '>') {
        ++at_;
        break;
      }
      if (at_ == before) Fail("no space before an attribute");
      const std::string key = Name();
      SkipSpace();
      Expect('=');
      SkipSpace();
      // emplace does not overwrite, so its false result is what reveals a repeated attribute.
      if (!element.attributes.emplace(key, Value()).second) Fail("attribute " + key + " twice");
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) Fail("element " + element.name + " not closed");
      // AtEnd was ruled out above, so the start is valid for substr. End tags must be recognised
      // before the recursion below, since they begin with '<' too.
      if (text_.substr(at_, 2) == "</") {
        at_ += 2;
        if (Name() != element.name) Fail("end tag does not match " + element.name);
        SkipSpace();
        Expect('>');
        return element;
      }
      if (Peek() != '<') Fail("text content");
      element.children.push_back(Element());
    }
  }

  // A view, not a copy: the caller's text must outlive the parse. The returned tree holds its own
  // strings.
  std::string_view text_;
  std::size_t at_ = 0;
};

// A picture of width x height colours, 0xRRGGBB, or kUnpainted.
inline constexpr std::int32_t kUnpainted = -1;
struct Raster {
  int width = 0;
  int height = 0;
  std::vector<std::int32_t> pixels;  // top row first
  // Rows lie one after another: with width 3, At(1, 2) is index 7. The caller must keep x below
  // width and y below height, and neither negative.
  std::int32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// "#rrggbb" or "#rgb"; throws for anything else.
inline std::int32_t ParseColour(const std::string& text) {
  auto hex = [&](std::size_t i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::runtime_error("bad colour " + text);
  };
  if (text.size() == 7 && text[0] == '#') {
    std::int32_t value = 0;
    for (std::size_t i = 1; i < 7; ++i) value = value * 16 + hex(i);
    return value;
  }
  if (text.size() == 4 && text[0] == '#') {
    std::int32_t value = 0;
    // Times 17 doubles a hex digit, so "#4c1" gives 0x44, 0xcc and 0x11, the same value as
    // "#44cc11".
    for (std::size_t i = 1; i < 4; ++i) value = value * 256 + hex(i) * 17;
    return value;
  }
  throw std::runtime_error("bad colour " + text);
}

// The closed outlines of a path's d attribute, commands M L H V Z in either
// case (implicit repeats included); throws on anything else.
using Outline = std::vector<std::pair<double, double>>;
inline std::vector<Outline> ParsePathData(const std::string& d) {
  std::vector<Outline> outlines;
  std::size_t at = 0;
  auto skip = [&] {
    while (at < d.size() && (d[at] == ' ' || d[at] == ',' || d[at] == '\n' || d[at] == '\t')) ++at;
  };
  auto number = [&] {
    skip();
    const char* start = d.c_str() + at;
    char* end = nullptr;
    // strtod stops at the first character that cannot continue the number, so "10-5" reads as 10
    // and then -5 without a separator.
    const double value = std::strtod(start, &end);
    if (end == start) throw std::runtime_error("number expected at " + std::to_string(at) + " of path data");
    at += static_cast<std::size_t>(end - start);
    return value;
  };
  auto number_follows = [&] {
    skip();
    return at < d.size() && (std::isdigit(static_cast<unsigned char>(d[at])) != 0 || d[at] == '-' || d[at] == '+' ||
                             d[at] == '.');
  };
  double x = 0;
  double y = 0;
  double start_x = 0;
  double start_y = 0;
  char command = '\0';
  for (skip(); at < d.size(); skip()) {
    // A number where a command could stand repeats the last command, so "L1 2 3 4" draws two
    // lines.
    if (!number_follows()) command = d[at++];
    const bool relative = std::islower(static_cast<unsigned char>(command)) != 0;
    switch (std::toupper(static_cast<unsigned char>(command))) {
      case 'M': {
        const double nx = number();
        const double ny = number();
        x = relative ? x + nx : nx;
        y = relative ? y + ny : ny;
        start_x = x;
        start_y = y;
        // The shared step below the switch adds this point a second time. The resulting edge has
        // no height, so Winding ignores it.
        outlines.push_back({{x, y}});
        command = relative ? 'l' : 'L';  // further pairs are lines
        break;
      }
      case 'L': {
        const double nx = number();
        const double ny = number();
        x = relative ? x + nx : nx;
        y = relative ? y + ny : ny;
        break;
      }
      case 'H': {
        const double n = number();
        x = relative ? x + n : n;
        break;
      }
      case 'V': {
        const double n = number();
        y = relative ? y + n : n;
        break;
      }
      case 'Z':
        // Z adds no point because Winding joins the last point to the first. It only moves the
        // current point back, from which a following relative command counts.
        x = start_x;
        y = start_y;
        continue;
      default:
        throw std::runtime_error(std::string("path command not handled: ") + command);
    }
    if (outlines.empty()) throw std::runtime_error("path data does not start with M");
    outlines.back().emplace_back(x, y);
  }
  return outlines;
}

// Nonzero winding number of the point for the outlines (each implicitly
// closed).
inline int Winding(const std::vector<Outline>& outlines, double px, double py) {
  int winding = 0;
  for (const Outline& outline : outlines) {
    for (std::size_t i = 0; i < outline.size(); ++i) {
      const auto [x0, y0] = outline[i];
      const auto [x1, y1] = outline[(i + 1) % outline.size()];
      // Only edges that cross the point's height count, seen along a ray to the right. Taking "at
      // or above" on one side only counts a shared vertex once, and it skips horizontal edges,
      // which would divide by zero below.
      if ((y0 <= py) != (y1 <= py)) {
        const double cross_x = x0 + (py - y0) * (x1 - x0) / (y1 - y0);
        // Downward edges add 1 and upward ones take 1 away. For a 2 x 2 square at the origin and
        // the point (0.5, 0.5), the right edge counts and the left does not, giving 1; an inner
        // outline drawn the other way brings it back to 0, a hole.
        if (cross_x > px) winding += y1 > y0 ? 1 : -1;
      }
    }
  }
  return winding;
}

inline double Number(const XmlElement& e, const std::string& key, double fallback) {
  const std::optional<std::string> text = e.Attribute(key);
  if (!text) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // The whole text must be a number, so "10px", "50%" and an empty value all throw; only an absent
  // attribute gets the fallback.
  if (end == text->c_str() || *end != '\0') throw std::runtime_error("bad number " + *text + " in " + key);
  return value;
}

// Paints the svg element's rect and path children in document order onto a
// raster of its viewBox's size (which must start at 0 0); throws for any
// other element, a transform, or an unknown paint.
inline Raster Rasterise(const XmlElement& svg) {
  if (svg.name != "svg") throw std::runtime_error("root is not svg");
  const std::string box = svg.Attribute("viewBox").value_or("");
  double bx = 0;
  double by = 0;
  double bw = 0;
  double bh = 0;
  // A missing viewBox arrives as an empty string and fails here, as does one separated by commas,
  // since the format takes only white space between numbers.
  if (std::sscanf(box.c_str(), "%lf %lf %lf %lf", &bx, &by, &bw, &bh) != 4 || bx != 0 || by != 0) {
    throw std::runtime_error("viewBox not understood: " + box);
  }
  Raster raster;
  raster.width = static_cast<int>(bw);
  raster.height = static_cast<int>(bh);
  raster.pixels.assign(static_cast<std::size_t>(raster.width * raster.height), kUnpainted);
  for (const XmlElement& child : svg.children) {
    // These would change the picture, so they are refused rather than ignored, which would give
    // wrong pixels without a word.
    if (child.Attribute("transform") || child.Attribute("style") || child.Attribute("opacity") ||
        child.Attribute("fill-opacity")) {
      throw std::runtime_error("attribute this reader does not paint, on " + child.name);
    }
    // Black is SVG's own default fill. A value such as "none" or a colour name throws in
    // ParseColour.
    const std::int32_t colour = ParseColour(child.Attribute("fill").value_or("#000000"));
    std::vector<Outline> outlines;
    if (child.name == "rect") {
      const double x = Number(child, "x", 0);
      const double y = Number(child, "y", 0);
      const double w = Number(child, "width", 0);
      const double h = Number(child, "height", 0);
      outlines.push_back({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}});
    } else if (child.name == "path") {
      if (child.Attribute("fill-rule").value_or("nonzero") != "nonzero") throw std::runtime_error("fill-rule");
      outlines = ParsePathData(child.Attribute("d").value_or(""));
    } else {
      throw std::runtime_error("element this reader does not paint: " + child.name);
    }
    for (int y = 0; y < raster.height; ++y) {
      for (int x = 0; x < raster.width; ++x) {
        // Sampling at the centre keeps whole-number edges off the sample points: a rect with x 1
        // and width 2 covers the centres 1.5 and 2.5, so pixels 1 and 2. A later child overwrites
        // an earlier one.
        if (Winding(outlines, x + 0.5, y + 0.5) == 0) continue;
        raster.pixels[static_cast<std::size_t>(y * raster.width + x)] = colour;
      }
    }
  }
  return raster;
}

}  // namespace tolvexap::testing
