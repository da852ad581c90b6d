// Where a request may wait. A host thread that must never block (an I/O
// thread) runs a request inside a TMustNotWaitScope; code that would have to
// wait for something held elsewhere asks MustNotWait() first and, while the
// rule holds, raises EWouldWait having done nothing, so that the framework
// can run the request again where waiting is allowed.
#pragma once

namespace tolvexap {

// Raised by code that found it would have to wait inside a scope that is
// still in force, before any side effect. Not a std::exception, so that no
// catch-all that answers errors takes it for one.
struct EWouldWait {};

// While one exists on this thread, MustNotWait() is true until the first
// wait-free acquisition ends the rule (EndMustNotWait): past that point the
// request has side effects, may not be run again, and its later waits wait
// as usual. So only code whose first side effect is such an acquisition may
// run inside one. Scopes nest; each restores what it found.
class TMustNotWaitScope {
 public:
  TMustNotWaitScope();
  ~TMustNotWaitScope();
  TMustNotWaitScope(const TMustNotWaitScope&) = delete;
  TMustNotWaitScope& operator=(const TMustNotWaitScope&) = delete;

 private:
  bool previous_;
};

// True while a scope is in force on this thread and no acquisition has
// ended it.
bool MustNotWait();
// Called by the first acquisition obtained without waiting.
void EndMustNotWait();

}  // namespace tolvexap
