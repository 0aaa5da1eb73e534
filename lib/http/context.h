// Contexts that code makes for itself, beside the per-request one that the
// server hands out:
//
//   CancelContext    ends when cancel() is called or its parent ends.
//   DeadlineContext  also ends when its time is up ("context deadline
//                    exceeded"); without a parent it is detached: work the
//                    server has already done for a client is recorded under
//                    a short deadline of its own, whatever the request does.
//   BackgroundContext (lib/http/http.h) never ends: the detached context
//                    that keeps nothing of a request's cancellation.
//
// A derived context remembers the first reason it saw for ending, so err()
// does not change once done() has been true. Every member may be called
// from any thread at any time; a parent must outlive the contexts made from
// it. Nothing here blocks except sleepFor.
#pragma once

#include <atomic>
#include <chrono>

#include "lib/http/http.h"

namespace lumbra::http {

class CancelContext : public Context {
 public:
  // Without a parent: ends only by cancel().
  CancelContext() = default;
  explicit CancelContext(const Context& parent) : parent_(&parent) {}
  // Contexts are never copied: made from another CancelContext, this is
  // its child, exactly as with any other parent.
  explicit CancelContext(const CancelContext& parent) : CancelContext(static_cast<const Context&>(parent)) {}
  CancelContext& operator=(const CancelContext&) = delete;

  // Ends the context (errCanceled); later calls change nothing.
  void cancel();
  bool done() const override;
  // The parent's reason when the parent ended first.
  Error err() const override;

 protected:
  enum Reason : int { live = 0, byCancel, byDeadline, byParent };
  // Records why the context ended unless a reason is already recorded;
  // always true, for use in done().
  bool end(Reason why) const;
  bool ended() const { return reason_.load(std::memory_order_acquire) != live; }

 private:
  friend bool sleepFor(const Context& ctx, std::chrono::nanoseconds d);
  const Context* parent_ = nullptr;
  mutable std::atomic<int> reason_{live};
};

class DeadlineContext : public CancelContext {
 public:
  using clock = std::chrono::steady_clock;

  DeadlineContext(const Context& parent, std::chrono::nanoseconds timeout);
  // Detached: nothing but the deadline (or cancel()) ends it.
  explicit DeadlineContext(std::chrono::nanoseconds timeout);
  DeadlineContext(const DeadlineContext&) = delete;
  DeadlineContext& operator=(const DeadlineContext&) = delete;

  clock::time_point deadline() const { return deadline_; }
  bool done() const override;

 private:
  clock::time_point deadline_;
};

// Waits until d has passed or ctx ends, whichever comes first: true when
// the whole time passed with ctx still live. A context made without a
// parent wakes the wait when it ends (and BackgroundContext never does);
// any other is looked at every few milliseconds, so that its end is
// noticed promptly.
bool sleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace lumbra::http
