// The framework's failure page: what went wrong, by exception class and
// message, both HTML-escaped since a message may quote a request.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "web/webrequest.h"

namespace tolvexap {

// Resets response and fills it with the page for status (500, 503, ...).
void AnswerErrorPage(TWebResponse& response, int status, std::string_view class_name, std::string_view message);
// The same naming the exception's class and message.
void AnswerErrorPage(TWebResponse& response, int status, const std::exception& error);

// HTML-escapes &, <, >, " and '.
std::string HtmlEscape(std::string_view text);

// The class name of an exception without namespaces, demangled.
std::string ExceptionClassName(const std::exception& error);

}  // namespace tolvexap
