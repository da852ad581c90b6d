/*
 * Answers a failed request with a small HTML page naming the exception's class and message. Both
 * AnswerErrorPage overloads end in AnswerPageInto; the one taking an exception first gets a
 * readable class name through ExceptionClassName, which demangles it and strips the qualifiers.
 */
#include "web/errorpage.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "classlib/text.h"

namespace tolvexap {
namespace {

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The page both failure answers share: what went wrong, by class and
// message, both escaped since a message may quote a request.
void AnswerPageInto(TWebResponse& response, int status, std::string_view class_name, std::string_view message) {
  const std::string_view reason = ReasonPhrase(status);
  std::string page;
  page += "<html><head><title>";
  page += reason;
  page += "</title></head>\r\n<body>\r\n<h1>";
  page += reason;
  page += "</h1>\r\n<p>Exception: ";
  page += HtmlEscape(class_name);
  page += "</p>\r\n<p>Message: ";
  page += HtmlEscape(message);
  page += "</p>\r\n</body></html>\r\n";

  // The page is complete before the response is touched, so running out of memory while building
  // it leaves the response as it was. Reset comes ahead of the setters so as not to undo them.
  response.Reset();
  response.SetStatusCode(status);
  response.SetContentType("text/html");
  response.SetContent(std::move(page));
}

bool IsIdentifierChar(char c) {
  return IsAlnum(c) || c == '_';
}

// Drops every "qualifier::" (template arguments included), so
// "tolvexap::(anonymous namespace)::EFoo" reads "EFoo".
std::string StripNamespaces(std::string_view name) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      // Needs its own case because the loop below stops at the ')'. In "a::Foo<b::Bar>" that loop
      // stops at '<', which gives "Foo<Bar>".
      if (std::string_view(out).ends_with(kAnonymous)) {
        out.resize(out.size() - kAnonymous.size());
      } else {
        while (!out.empty() && IsIdentifierChar(out.back())) out.pop_back();
      }
      ++i;
      continue;
    }
    out += name[i];
  }
  return out;
}

// __cxa_demangle returns a malloc'ed buffer, which delete must not release.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

// Goes through the input once, so the '&' of an inserted entity is not escaped again: "a<b" gives
// "a&lt;b". With both quotes covered, the result also fits a quoted attribute.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// std::exception is polymorphic, so typeid gives the class actually thrown. If demangling fails,
// the mangled name is used instead.
std::string ExceptionClassName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  const std::unique_ptr<char, FreeDeleter> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status));
  return StripNamespaces(status == 0 && demangled != nullptr ? demangled.get() : mangled);
}

void AnswerErrorPage(TWebResponse& response, int status, std::string_view class_name, std::string_view message) {
  AnswerPageInto(response, status, class_name, message);
}

void AnswerErrorPage(TWebResponse& response, int status, const std::exception& error) {
  AnswerPageInto(response, status, ExceptionClassName(error), error.what());
}

}  // namespace tolvexap
