// The web application: one registered web module class, a pool of at most
// MaxConnections instances in use with a FIFO cache of idle ones, and the
// one road every request takes (Serve): admission, the instance, the
// action, and where it may run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>

#include "web/errorpage.h"
#include "web/webmodule.h"
#include "web/webrequest.h"

namespace tolvexap {

// Where Serve runs a request.
struct TWait {
  using Clock = std::chrono::steady_clock;

  // A thread that must never block (an I/O thread): a request that would
  // wait, for an instance or inside its action, is refused untouched.
  static TWait MustNot() { return TWait{false, {}}; }
  // A thread that may block, for an instance at most until the deadline.
  static TWait Until(Clock::time_point deadline) { return TWait{true, deadline}; }
  static TWait For(Clock::duration bound) { return Until(Clock::now() + bound); }

  bool may_wait;
  Clock::time_point deadline;
};

enum class TServed {
  kAnswered,   // response holds the answer
  kWouldWait,  // only with TWait::MustNot(): nothing was done, fields are as they came
};

// What a layer above may hear of, to keep its figures: each set member is
// called as it happens, on the thread it happens on, and must not block.
struct TWebObserver {
  void (*too_busy)() = nullptr;            // a 503 page for a refused request
  void (*handler_taken)() = nullptr;       // an instance leased for a request
  void (*handler_given_back)() = nullptr;  // and given back
};

class TWebApplication {
 public:
  // For the whole process. REQUIRES: no request is in progress.
  static void SetObserver(const TWebObserver& observer);

  using Factory = std::unique_ptr<TWebModule> (*)();

  TWebApplication() = default;
  TWebApplication(const TWebApplication&) = delete;
  TWebApplication& operator=(const TWebApplication&) = delete;

  // Registers the one web module class with its action table (static data).
  // Registering the same class again is a no-op; a second, different class
  // raises EWebBrokerException.
  void RegisterModuleClass(std::type_index type, Factory factory, std::span<const TWebActionItem> actions);
  template <class T>
  void RegisterModuleClass() {
    RegisterModuleClass(
        typeid(T), [] () -> std::unique_ptr<TWebModule> { return std::make_unique<T>(); }, T::ActionTable());
  }

  void SetMaxConnections(std::size_t n) { max_connections_ = n; }
  std::size_t MaxConnections() const { return max_connections_; }
  void SetCacheConnections(bool on) { cache_connections_ = on; }

  // The whole road of one request. With TWait::MustNot(), a request whose
  // action may wait, or that finds every instance in use, or whose action
  // found it would wait before doing anything, is refused with kWouldWait
  // and fields untouched, for the host to serve it again where waiting is
  // allowed. Otherwise it waits for an instance until the deadline (then the
  // 503 page), runs the action, and answers; an escaping exception becomes
  // the error page with status 500.
  TServed Serve(TRequestFields& fields, TWebResponse& response, TWait wait);

  // The action Serve would choose for path_info; nullptr when none or no
  // class is registered. No instance is needed.
  const TWebActionItem* ActionFor(std::string_view path_info) const;

  // Fills response with the 503 page for a refused request.
  static void AnswerTooBusy(TWebResponse& response);
  // Fills response with the error page naming the exception's class and
  // message, HTML-escaped.
  static void AnswerError(TWebResponse& response, int status, const std::exception& error);

  std::size_t InUse() const;
  std::size_t Idle() const;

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

  // An instance, or an empty lease when MaxConnections are in use past the
  // wait's deadline (MustNot: at once) or no class is registered.
  Lease Acquire(TWait wait);

 private:
  // Dispatches on a leased instance; an escaping exception becomes the
  // error page with status 500, except EWouldWait, which passes on.
  void Run(const Lease& lease, TWebRequest& request, TWebResponse& response);
  // Frees the slot and caches module (nullptr: only the slot).
  void GiveBack(std::unique_ptr<TWebModule> module);
  bool Registered() const;

  mutable std::mutex mutex_;
  std::condition_variable slot_freed_;
  Factory factory_ = nullptr;
  std::type_index type_ = typeid(void);
  std::span<const TWebActionItem> actions_;
  std::size_t max_connections_ = 32;
  bool cache_connections_ = true;
  std::size_t in_use_ = 0;
  std::size_t waiting_ = 0;  // threads in Acquire waiting for a slot
  std::deque<std::unique_ptr<TWebModule>> idle_;  // front waited longest
};

}  // namespace tolvexap
