/*
 * Admits each web request against a limit on instances in use, runs its action on an instance of
 * the registered module class and turns exceptions into error pages. Serve looks up the action
 * first, because its waits value decides whether the calling thread may run it, then leases an
 * instance through Acquire and dispatches through Run. The instance goes back through GiveBack
 * when the lease ends. One mutex guards the slot counts and the idle queue, and a condition
 * variable wakes threads waiting in Acquire. The observer hooks are process-wide.
 */
#include "web/webapp.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "classlib/exceptions.h"
#include "classlib/mustnotwait.h"
#include "web/errorpage.h"

namespace tolvexap {
namespace {

constexpr const char* kTooBusyMessage = "Maximum number of concurrent connections exceeded. Please try again later.";
constexpr const char* kNoModuleMessage = "No web module class is registered.";
constexpr const char* kUnknownClassName = "Exception";
constexpr const char* kUnknownMessage = "unknown exception";

// Runs body; an exception it raises becomes the 500 page.
template <class Body>
void AnsweringErrors(TWebResponse& response, Body&& body) {
  try {
    body();
  } catch (const EWouldWait&) {
    // Must stand before the broader clauses: handlers are tried in order, and catch (...) would
    // turn the refusal that Serve waits for into a 500 page.
    throw;
  } catch (const std::exception& error) {
    AnswerErrorPage(response, 500, error);
  } catch (...) {
    AnswerErrorPage(response, 500, kUnknownClassName, kUnknownMessage);
  }
}

using Hook = void (*)();
std::atomic<Hook> g_too_busy{nullptr};
std::atomic<Hook> g_handler_taken{nullptr};
std::atomic<Hook> g_handler_given_back{nullptr};

void Notify(const std::atomic<Hook>& hook) {
  // One load into a local, so the pointer tested is the pointer called even if SetObserver stores
  // null in between.
  if (const Hook call = hook.load(std::memory_order_relaxed)) call();
}

}  // namespace

void TWebApplication::SetObserver(const TWebObserver& observer) {
  g_too_busy.store(observer.too_busy, std::memory_order_relaxed);
  g_handler_taken.store(observer.handler_taken, std::memory_order_relaxed);
  g_handler_given_back.store(observer.handler_given_back, std::memory_order_relaxed);
}

void TWebApplication::RegisterModuleClass(std::type_index type, Factory factory,
                                          std::span<const TWebActionItem> actions) {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (factory_ != nullptr) {
    if (type_ == type) return;
    throw EWebBrokerException("A web module class is already registered.");
  }
  type_ = type;
  factory_ = factory;
  actions_ = actions;
}

TWebApplication::Lease::Lease(Lease&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)), module_(std::move(other.module_)) {}

TWebApplication::Lease& TWebApplication::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The instance already held goes back before the other is taken over, or its slot would stay
    // counted in in_use_.
    if (app_ != nullptr && module_ != nullptr) app_->GiveBack(std::move(module_));
    app_ = std::exchange(other.app_, nullptr);
    module_ = std::move(other.module_);
  }
  return *this;
}

TWebApplication::Lease::~Lease() {
  if (app_ != nullptr && module_ != nullptr) app_->GiveBack(std::move(module_));
}

TWebApplication::Lease TWebApplication::Acquire(TWait wait) {
  Factory factory = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (factory_ == nullptr) return Lease();
    if (in_use_ >= max_connections_) {
      if (!wait.may_wait) return Lease();
      ++waiting_;
      // The predicate is tested again under the lock after each wake and at the deadline, so a
      // slot freed just in time still counts. With a limit of 32 and 32 in use the thread sleeps;
      // one return makes it 31 and the wait ends true.
      const bool freed =
          slot_freed_.wait_until(lock, wait.deadline, [this] { return in_use_ < max_connections_; });
      --waiting_;
      if (!freed) return Lease();
    }
    ++in_use_;
    // The instance that has waited longest.
    if (!idle_.empty()) {
      std::unique_ptr<TWebModule> module = std::move(idle_.front());
      idle_.pop_front();
      // Runs with mutex_ held, so a hook that called InUse() or Idle() on this application would
      // deadlock.
      Notify(g_handler_taken);
      return Lease(this, std::move(module));
    }
    factory = factory_;
  }
  // A new instance is built outside the lock; its slot is already counted.
  std::unique_ptr<TWebModule> module;
  try {
    module = factory();
  } catch (...) {
    // Frees the slot counted above, which would otherwise be lost for good. Passing nullptr also
    // skips the given-back hook, matching the taken hook that has not run yet.
    GiveBack(nullptr);
    throw;
  }
  if (module == nullptr) {
    GiveBack(nullptr);
    return Lease();
  }
  Notify(g_handler_taken);
  return Lease(this, std::move(module));
}

void TWebApplication::GiveBack(std::unique_ptr<TWebModule> module) {
  // Declared before the guard: an uncached instance is destroyed unlocked.
  std::unique_ptr<TWebModule> dropped;
  // Told before the slot is freed, so a waiter cannot report its own lease first and push an
  // observer's running figure above the limit.
  if (module != nullptr) Notify(g_handler_given_back);
  bool wake = false;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    --in_use_;
    // Read under the same mutex that Acquire holds from its in_use_ test until it sleeps, so a
    // waiter is either counted here or sees the freed slot itself.
    wake = waiting_ > 0;
    if (module != nullptr) {
      if (!cache_connections_) {
        dropped = std::move(module);
      } else {
        try {
          idle_.push_back(std::move(module));
        } catch (...) {
          // No room to cache it: the instance is simply destroyed.
          dropped = std::move(module);
        }
      }
    }
  }
  if (wake) slot_freed_.notify_one();
}

bool TWebApplication::Registered() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return factory_ != nullptr;
}

const TWebActionItem* TWebApplication::ActionFor(std::string_view path_info) const {
  return ChooseAction(actions_, path_info);
}

void TWebApplication::Run(const Lease& lease, TWebRequest& request, TWebResponse& response) {
  AnsweringErrors(response, [&] { lease.Module().Dispatch(request, response); });
}

TServed TWebApplication::Serve(TRequestFields& fields, TWebResponse& response, TWait wait) {
  const TWebActionItem* action = ActionFor(fields.path_info);
  const TActionWaits waits = action != nullptr ? action->waits : TActionWaits::kNever;
  // Refused before a slot is taken or fields are touched, so the host can pass the same fields to
  // Serve again.
  if (!wait.may_wait && waits == TActionWaits::kMay) return TServed::kWouldWait;

  Lease lease;
  try {
    lease = Acquire(wait);
  } catch (const std::exception& error) {
    AnswerError(response, 500, error);  // the instance could not be built
    return TServed::kAnswered;
  } catch (...) {
    AnswerErrorPage(response, 500, kUnknownClassName, kUnknownMessage);
    return TServed::kAnswered;
  }
  if (!lease) {
    if (!Registered()) {
      AnswerError(response, 500, EWebBrokerException(kNoModuleMessage));
      return TServed::kAnswered;
    }
    if (!wait.may_wait) return TServed::kWouldWait;
    AnswerTooBusy(response);
    return TServed::kAnswered;
  }

  if (!wait.may_wait && waits == TActionWaits::kFirstOnly) {
    // A copy: a request that would wait leaves the fields to its next try.
    TWebRequest request(fields);
    try {
      const TMustNotWaitScope scope;
      Run(lease, request, response);
    } catch (const EWouldWait&) {
      // Dispatch may already have set a producer's page as the body before the handler raised, and
      // the next try must start from the defaults.
      response.Reset();
      return TServed::kWouldWait;
    }
    return TServed::kAnswered;
  }
  // Moving leaves fields unusable for another try, so kWouldWait is not returned past this point.
  TWebRequest request(std::move(fields));
  Run(lease, request, response);
  return TServed::kAnswered;
}

void TWebApplication::AnswerTooBusy(TWebResponse& response) {
  Notify(g_too_busy);
  AnswerError(response, 503, EWebBrokerException(kTooBusyMessage));
}

void TWebApplication::AnswerError(TWebResponse& response, int status, const std::exception& error) {
  AnswerErrorPage(response, status, error);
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
