#include "lib/http/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumbra::http {

namespace {

// Sleepers whose context ends only by a cancel (or a deadline of its own)
// wait here rather than looking every few milliseconds; a cancel wakes
// them all, and each looks at its own context. Never destroyed: a detached
// thread may still sleep here while the process exits, and destroying a
// condition variable waits for its waiters.
std::mutex& sleepersMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& sleepersWake() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

}  // namespace

// ---- CancelContext ----

bool CancelContext::end(Reason why) const {
  int expected = live;
  reason_.compare_exchange_strong(expected, why, std::memory_order_acq_rel);
  return true;
}

void CancelContext::cancel() {
  end(byCancel);
  // A sleeper looks at its context under the lock: once the lock is had,
  // it either saw the end or waits, and the wake reaches it.
  { std::lock_guard lk(sleepersMutex()); }
  sleepersWake().notify_all();
}

bool CancelContext::done() const {
  if (ended()) return true;
  if (parent_ && parent_->done()) return end(byParent);
  return false;
}

Error CancelContext::err() const {
  done();  // records the reason if the context has ended meanwhile
  switch (reason_.load(std::memory_order_acquire)) {
    case byDeadline:
      return errDeadlineExceeded;
    case byParent:
      return parent_->err();
    default:
      return errCanceled;
  }
}

// ---- DeadlineContext ----

DeadlineContext::DeadlineContext(const Context& parent, std::chrono::nanoseconds timeout)
    : CancelContext(parent), deadline_(clock::now() + timeout) {}

DeadlineContext::DeadlineContext(std::chrono::nanoseconds timeout) : deadline_(clock::now() + timeout) {}

bool DeadlineContext::done() const {
  if (CancelContext::done()) return true;
  if (clock::now() >= deadline_) return end(byDeadline);
  return false;
}

// ---- waiting ----

bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + d;
  // A context that never ends, or one without a parent, which ends only by
  // its cancel or its own deadline: the wait needs no looking in between.
  const auto* cancellable = dynamic_cast<const CancelContext*>(&ctx);
  if (dynamic_cast<const BackgroundContext*>(&ctx) || (cancellable && !cancellable->parent_)) {
    auto wakeAt = until;
    if (const auto* timed = dynamic_cast<const DeadlineContext*>(&ctx)) wakeAt = std::min(wakeAt, timed->deadline());
    std::unique_lock lk(sleepersMutex());
    while (!ctx.done()) {
      if (clock::now() >= until) return true;
      sleepersWake().wait_until(lk, wakeAt);
    }
    return false;
  }
  // A request context can only be polled (the peer's state is peeked on
  // the socket), and so can a context made from it: the wait goes in
  // short slices.
  constexpr std::chrono::nanoseconds slice = std::chrono::milliseconds(5);
  while (!ctx.done()) {
    auto left = until - clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, slice));
  }
  return false;
}

}  // namespace lumbra::http
