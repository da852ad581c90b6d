/*
 * Keeps one flag per thread, which a scope raises, EndMustNotWait lowers early, and the scope's
 * destructor puts back as it found it.
 */
#include "classlib/mustnotwait.h"

#include <utility>

namespace tolvexap {
namespace {

thread_local bool t_must_not_wait = false;

}  // namespace

TMustNotWaitScope::TMustNotWaitScope() : previous_(std::exchange(t_must_not_wait, true)) {}

TMustNotWaitScope::~TMustNotWaitScope() { t_must_not_wait = previous_; }

bool MustNotWait() { return t_must_not_wait; }

void EndMustNotWait() { t_must_not_wait = false; }

}  // namespace tolvexap
