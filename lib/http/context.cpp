#include "lib/http/context.h"

#include <algorithm>
#include <thread>

namespace lumbra::http {

// ---- CancelContext ----

bool CancelContext::end(Reason why) const {
  int expected = live;
  reason_.compare_exchange_strong(expected, why, std::memory_order_acq_rel);
  return true;
}

void CancelContext::cancel() { end(byCancel); }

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
  // A request context can only be polled (the peer's state is peeked on
  // the socket), so the wait goes in short slices.
  constexpr std::chrono::nanoseconds slice = std::chrono::milliseconds(5);
  const auto until = std::chrono::steady_clock::now() + d;
  while (!ctx.done()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, slice));
  }
  return false;
}

}  // namespace lumbra::http
