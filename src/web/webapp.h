// The web application: one registered web module class, a pool of at most
// MaxConnections instances in use with a FIFO cache of idle ones, and the
// error page for exceptions that escape a handler.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "web/webmodule.h"
#include "web/webrequest.h"

namespace tolvexap {

class TWebApplication {
 public:
  using Factory = std::unique_ptr<TWebModule> (*)();

  TWebApplication() = default;
  TWebApplication(const TWebApplication&) = delete;
  TWebApplication& operator=(const TWebApplication&) = delete;

  // Registers the one web module class. Registering the same class again is
  // a no-op; a second, different class raises EWebBrokerException.
  void RegisterModuleClass(std::type_index type, Factory factory);
  template <class T>
  void RegisterModuleClass() {
    RegisterModuleClass(typeid(T), [] () -> std::unique_ptr<TWebModule> { return std::make_unique<T>(); });
  }

  void SetMaxConnections(std::size_t n) { max_connections_ = n; }
  std::size_t MaxConnections() const { return max_connections_; }
  void SetCacheConnections(bool on) { cache_connections_ = on; }

  // One instance taken from the pool for one request; gives it back when it
  // ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    explicit operator bool() const { return module_ != nullptr; }
    TWebModule& Module() const { return *module_; }

   private:
    friend class TWebApplication;
    Lease(TWebApplication* app, std::unique_ptr<TWebModule> module) : app_(app), module_(std::move(module)) {}
    TWebApplication* app_ = nullptr;
    std::unique_ptr<TWebModule> module_;
  };

  // An instance, or an empty lease when MaxConnections are in use (or no
  // class is registered). Never waits.
  Lease TryAcquire();

  // Dispatches on a leased instance; an escaping exception becomes the
  // error page with status 500, except EWouldWait (a TMustNotWaitScope found
  // the lock taken), which passes with the response to be reset.
  void Run(const Lease& lease, TWebRequest& request, TWebResponse& response);

  // The whole road of one request: acquire (503 page when too busy), run,
  // give back.
  void HandleRequest(TWebRequest& request, TWebResponse& response);

  // Fills response with the 503 page for a refused request.
  static void AnswerTooBusy(TWebResponse& response);
  // Fills response with the error page naming the exception's class and
  // message, HTML-escaped.
  static void AnswerError(TWebResponse& response, int status, const std::exception& error);

  std::size_t InUse() const;
  std::size_t Idle() const;

 private:
  // Frees the slot and caches module (nullptr: only the slot).
  void GiveBack(std::unique_ptr<TWebModule> module);

  mutable std::mutex mutex_;
  Factory factory_ = nullptr;
  std::type_index type_ = typeid(void);
  std::size_t max_connections_ = 32;
  bool cache_connections_ = true;
  std::size_t in_use_ = 0;
  std::deque<std::unique_ptr<TWebModule>> idle_;  // front waited longest
};

// HTML-escapes &, <, >, " and '.
std::string HtmlEscape(std::string_view text);

// The class name of an exception without namespaces, demangled.
std::string ExceptionClassName(const std::exception& error);

}  // namespace tolvexap
