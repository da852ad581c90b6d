/*
 * Writes checked text to standard output, lays JSON values out as text, redraws a progress line on
 * standard error, and words counts and raw bytes for messages. JsonText starts the recursive Lay
 * at the outermost value, and its result is ready for WriteOut, which throws a Failure instead of
 * returning an error. The progress line keeps two pieces of state: the time of the last permitted
 * draw, moved by Due, and whether a line stands on the terminal, set by Draw and unset by Finish
 * and Clear. Due only answers, so a caller asks it and then calls Draw.
 */
#include "ctl/output.h"

#include <cerrno>
#include <cstdio>

#include "ctl/ctl.h"
#include "classlib/hostlog.h"
#include "classlib/text.h"

namespace tolvexap::ctl {
namespace {

// With dump's default handler a string that is not UTF-8 would throw in the middle of a document.
std::string Scalar(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `indent`: that of the line the value starts on.
void Lay(const Json& value, std::size_t indent, bool outermost, std::string& out) {
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    const bool broken = outermost;
    out += broken ? "{\n" : "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += broken ? ",\n" : ", ";
      first = false;
      if (broken) out.append(indent + 2, ' ');
      out += Scalar(Json(key)) + ": ";
      // A one-line object passes its own indent on, so an array in it hangs from the line the
      // object starts on: at indent 2 the elements stand at 4 and the bracket closes at 2.
      Lay(member, broken ? indent + 2 : indent, false, out);
    }
    if (broken) out += "\n" + std::string(indent, ' ');
    out += "}";
    return;
  }
  if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const Json& element : value) {
      if (!first) out += ",\n";
      first = false;
      out.append(indent + 2, ' ');
      Lay(element, indent + 2, false, out);
    }
    out += "\n" + std::string(indent, ' ') + "]";
    return;
  }
  out += Scalar(value);
}

}  // namespace

void WriteOut(std::string_view text, bool flush) {
  const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // fwrite may only fill the buffer, so a full disk can first show at fflush; ferror also catches
  // an error left by an earlier write.
  if (!written || (flush && std::fflush(stdout) != 0) || std::ferror(stdout) != 0) {
    throw Failure{kExitIoError, WithErrno("standard output: write failed", errno)};
  }
}

std::string JsonText(const Json& document) {
  std::string out;
  Lay(document, 0, true, out);
  return out + "\n";
}

namespace {
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr std::string_view kWipeLine = "\r\033[K";
}  // namespace

TProgressLine::TProgressLine(bool shown) : shown_(shown), last_(std::chrono::steady_clock::now()) {}

bool TProgressLine::Due(bool wait_first) {
  if (!shown_) return false;
  const auto now = std::chrono::steady_clock::now();
  // last_ starts at construction, so with wait_first, work done within 100 ms draws no line at
  // all.
  if ((drawn_ || wait_first) && now - last_ < kProgressInterval) return false;
  last_ = now;
  return true;
}

void TProgressLine::Draw(std::string_view text) {
  if (!shown_) return;
  drawn_ = true;
  const std::string line = std::string(kWipeLine) + std::string(text);
  std::fputs(line.c_str(), stderr);
}

void TProgressLine::Finish(std::string_view text) {
  if (!shown_) return;
  const std::string line = std::string(kWipeLine) + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  drawn_ = false;
}

void TProgressLine::Clear() {
  if (!drawn_) return;
  std::fputs(std::string(kWipeLine).c_str(), stderr);
  drawn_ = false;
}

std::string Plural(std::uint64_t n, std::string_view one) {
  return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

std::string Plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      AppendHexByte(out, byte);
    }
  }
}

}  // namespace tolvexap::ctl
