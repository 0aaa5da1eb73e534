// ctest: windows too
#include "lib/http/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace lumbra::http {
namespace {

using namespace std::chrono_literals;

// Checks contexts that end by a cancel, by a deadline or through their parent, and sleepFor, which
// waits on one of them. An end passes from parent to child and not back, and the first reason is
// the one err() keeps. Waits that should be cut short are asked to last an hour, so a lost wake-up
// shows as a hang and cannot pass as success.
TEST(Context, BackgroundNeverEnds) {
  auto& bg = BackgroundContext::instance();
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(&bg, &BackgroundContext::instance());
}

TEST(Context, ErrorTexts) {
  EXPECT_EQ(errCanceled.message(), "context canceled");
  EXPECT_EQ(errDeadlineExceeded.message(), "context deadline exceeded");
  EXPECT_FALSE(is(errCanceled, errDeadlineExceeded));
}

TEST(CancelContext, EndsByCancelOnly) {
  CancelContext c;
  EXPECT_FALSE(c.done());
  c.cancel();
  EXPECT_TRUE(c.done());
  c.cancel();
  EXPECT_TRUE(c.done());
  EXPECT_TRUE(is(c.err(), errCanceled));
  EXPECT_EQ(c.err().message(), "context canceled");
}

// Cancelling the middle one of three shows both directions at once: the grandchild ends and the
// parent lives on.
TEST(CancelContext, FollowsItsParentButNotTheOtherWay) {
  CancelContext parent;
  CancelContext child(parent);
  CancelContext grandchild(child);
  EXPECT_FALSE(grandchild.done());
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), errCanceled));
  EXPECT_FALSE(parent.done());
}

TEST(DeadlineContext, ReasonDependsOnWhatEndedItFirst) {
  struct Case {
    const char* name;
    bool parentCanceled;   // before the deadline context is looked at
    bool expiredParent;    // parent is a deadline context that has run out
    bool selfCanceled;     // cancel() on the deadline context itself
    std::chrono::nanoseconds timeout;
    bool done;
    // Null for the live context, which has no reason to compare yet.
    const Error* err;
  };
  const Case cases[] = {
      {"live", false, false, false, 1h, false, nullptr},
      {"own deadline passed", false, false, false, 0ns, true, &errDeadlineExceeded},
      {"cancelled before its deadline", false, false, true, 1h, true, &errCanceled},
      {"parent cancelled", true, false, false, 1h, true, &errCanceled},
      {"parent's deadline earlier", false, true, false, 1h, true, &errDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelContext canceller;
    DeadlineContext expired(0ns);
    // The cast gives both branches the common type const Context, since the two parents are of
    // different classes.
    const Context& parent = c.expiredParent ? static_cast<const Context&>(expired) : canceller;
    // The parent ends before d is built, so d must also notice an end that came before it existed.
    if (c.parentCanceled) canceller.cancel();
    DeadlineContext d(parent, c.timeout);
    if (c.selfCanceled) d.cancel();
    EXPECT_EQ(d.done(), c.done);
    if (c.err) {
      EXPECT_TRUE(is(d.err(), *c.err)) << d.err().message();
      EXPECT_EQ(d.err().message(), c.err->message());
    }
  }
}

// The first context is cancelled after its deadline has passed, the second passes its deadline
// after being cancelled; each keeps the earlier reason.
TEST(DeadlineContext, FirstReasonSticks) {
  DeadlineContext expired(0ns);
  ASSERT_TRUE(expired.done());
  expired.cancel();
  EXPECT_TRUE(is(expired.err(), errDeadlineExceeded));

  DeadlineContext cancelled(20ms);
  cancelled.cancel();
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(cancelled.done());
  EXPECT_TRUE(is(cancelled.err(), errCanceled));
}

TEST(DeadlineContext, DetachedOneIgnoresRequestsAndEndsByTime) {
  DeadlineContext d(50ms);
  EXPECT_GT(d.deadline(), DeadlineContext::clock::now());
  EXPECT_FALSE(sleepFor(d, 1h));  // returns when the deadline passes
  EXPECT_TRUE(d.done());
  EXPECT_TRUE(is(d.err(), errDeadlineExceeded));
}

// The result is true when the full time has passed and false when the context ended first; a zero
// wait on a live context counts as complete.
TEST(SleepFor, FullTimeWithALiveContext) {
  CancelContext c;
  EXPECT_TRUE(sleepFor(c, 0ns));
  EXPECT_TRUE(sleepFor(c, 10ms));
}

TEST(SleepFor, EndedContextReturnsAtOnce) {
  CancelContext c;
  c.cancel();
  EXPECT_FALSE(sleepFor(c, 1h));
}

TEST(SleepFor, CancelFromAnotherThreadEndsTheWait) {
  // The hour would end the test by time-out if the cancel were missed:
  // by the context slept on, by its parent, and by one of many sleepers.
  CancelContext c, parent, other;
  CancelContext child(parent);
  std::atomic<int> slept{0};
  std::atomic<bool> otherWoke{false};
  // The bool adds 0 or 1, so slept counts the waits that ran their full hour and must stay 0.
  std::thread sleeper([&] { slept += sleepFor(c, 1h); });
  std::thread childSleeper([&] { slept += sleepFor(child, 1h); });
  std::thread otherSleeper([&] {
    slept += sleepFor(other, 1h);
    otherWoke = true;
  });
  // Gives the threads time to fall asleep. A late one finds its context already ended and still
  // returns false, so the outcome does not depend on this pause.
  std::this_thread::sleep_for(20ms);
  c.cancel();
  parent.cancel();
  sleeper.join();
  childSleeper.join();
  // The others' cancels woke it too, but its own context lives on.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(otherWoke.load());
  // Without this cancel the join below would block for the rest of the hour.
  other.cancel();
  otherSleeper.join();
  EXPECT_EQ(slept.load(), 0);
}

// The four odd threads cancel and the four even ones spin until they see it. With the deadline an
// hour away, all eight must read errCanceled.
TEST(CancelContext, ManyThreadsAgreeOnTheReason) {
  DeadlineContext d(1h);
  std::vector<std::thread> threads;
  std::atomic<int> sawDone{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      if (i % 2) d.cancel();
      while (!d.done()) std::this_thread::yield();
      if (is(d.err(), errCanceled)) sawDone++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sawDone.load(), 8);
}

}  // namespace
}  // namespace lumbra::http
