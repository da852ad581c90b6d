#include "web/webapp.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "classlib/exceptions.h"
#include "web/mustnotwait.h"

namespace tolvexap {
namespace {

constexpr const char* kTooBusyMessage = "Maximum number of concurrent connections exceeded. Please try again later.";
constexpr const char* kNoModuleMessage = "No web module class is registered.";
constexpr const char* kUnknownClassName = "Exception";
constexpr const char* kUnknownMessage = "unknown exception";

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The page both failure answers share: what went wrong, by class and
// message, both escaped since a message may quote a request.
void AnswerPage(TWebResponse& response, int status, std::string_view class_name, std::string_view message) {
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

  response.Reset();
  response.SetStatusCode(status);
  response.SetContentType("text/html");
  response.SetContent(std::move(page));
}

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Drops every "qualifier::" (template arguments included), so
// "tolvexap::(anonymous namespace)::EFoo" reads "EFoo".
std::string StripNamespaces(std::string_view name) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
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

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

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

std::string ExceptionClassName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  const std::unique_ptr<char, FreeDeleter> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status));
  return StripNamespaces(status == 0 && demangled != nullptr ? demangled.get() : mangled);
}

void TWebApplication::RegisterModuleClass(std::type_index type, Factory factory) {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (factory_ != nullptr) {
    if (type_ == type) return;
    throw EWebBrokerException("A web module class is already registered.");
  }
  type_ = type;
  factory_ = factory;
}

TWebApplication::Lease::Lease(Lease&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)), module_(std::move(other.module_)) {}

TWebApplication::Lease& TWebApplication::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (app_ != nullptr && module_ != nullptr) app_->GiveBack(std::move(module_));
    app_ = std::exchange(other.app_, nullptr);
    module_ = std::move(other.module_);
  }
  return *this;
}

TWebApplication::Lease::~Lease() {
  if (app_ != nullptr && module_ != nullptr) app_->GiveBack(std::move(module_));
}

TWebApplication::Lease TWebApplication::TryAcquire() {
  Factory factory = nullptr;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (factory_ == nullptr || in_use_ >= max_connections_) return Lease();
    ++in_use_;
    // The instance that has waited longest.
    if (!idle_.empty()) {
      std::unique_ptr<TWebModule> module = std::move(idle_.front());
      idle_.pop_front();
      return Lease(this, std::move(module));
    }
    factory = factory_;
  }
  // A new instance is built outside the lock; its slot is already counted.
  std::unique_ptr<TWebModule> module;
  try {
    module = factory();
  } catch (...) {
    GiveBack(nullptr);
    throw;
  }
  if (module == nullptr) {
    GiveBack(nullptr);
    return Lease();
  }
  return Lease(this, std::move(module));
}

void TWebApplication::GiveBack(std::unique_ptr<TWebModule> module) {
  // Declared before the guard: an uncached instance is destroyed unlocked.
  std::unique_ptr<TWebModule> dropped;
  const std::lock_guard<std::mutex> guard(mutex_);
  --in_use_;
  if (module == nullptr) return;
  if (!cache_connections_) {
    dropped = std::move(module);
    return;
  }
  try {
    idle_.push_back(std::move(module));
  } catch (...) {
    // No room to cache it: the instance is simply destroyed.
    dropped = std::move(module);
  }
}

void TWebApplication::Run(const Lease& lease, TWebRequest& request, TWebResponse& response) {
  if (!lease) {
    AnswerTooBusy(response);
    return;
  }
  try {
    lease.Module().Dispatch(request, response);
  } catch (const EWouldWait&) {
    // Nothing was done: the host runs the request again elsewhere.
    throw;
  } catch (const std::exception& error) {
    AnswerError(response, 500, error);
  } catch (...) {
    AnswerPage(response, 500, kUnknownClassName, kUnknownMessage);
  }
}

void TWebApplication::HandleRequest(TWebRequest& request, TWebResponse& response) {
  Lease lease;
  try {
    lease = TryAcquire();
  } catch (const std::exception& error) {
    AnswerError(response, 500, error);
    return;
  } catch (...) {
    AnswerPage(response, 500, kUnknownClassName, kUnknownMessage);
    return;
  }
  if (!lease) {
    bool registered = false;
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      registered = factory_ != nullptr;
    }
    if (registered) {
      AnswerTooBusy(response);
    } else {
      AnswerError(response, 500, EWebBrokerException(kNoModuleMessage));
    }
    return;
  }
  Run(lease, request, response);
}

void TWebApplication::AnswerTooBusy(TWebResponse& response) {
  AnswerError(response, 503, EWebBrokerException(kTooBusyMessage));
}

void TWebApplication::AnswerError(TWebResponse& response, int status, const std::exception& error) {
  AnswerPage(response, status, ExceptionClassName(error), error.what());
}

std::size_t TWebApplication::InUse() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return in_use_;
}

std::size_t TWebApplication::Idle() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return idle_.size();
}

}  // namespace tolvexap
