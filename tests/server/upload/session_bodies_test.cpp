// The register of the bodies streaming into sessions: the end of a
// session ends the contexts of its bodies and of no other session's, from
// another thread too; an entry that has gone is no longer reached; an
// entry ends by itself at its session's deadline. The bodies that these
// ends stop, over real HTTP, are AnonymousBudget.AStalledBodyEndsWithItsSession.
#include "server/upload/session_bodies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace lumbra {
namespace {

using namespace std::chrono_literals;

TEST(SessionBodies, TheEndOfASessionEndsItsBodiesAlone) {
  sessionBodies bodies;
  const timeutil::Instant later = timeutil::now() + 1h;
  auto first = bodies.enter("a", later);
  auto second = bodies.enter("a", later);
  auto other = bodies.enter("b", later);
  EXPECT_FALSE(first->ended().done());
  std::thread([&bodies] { bodies.end("a"); }).join();
  EXPECT_TRUE(first->ended().done());
  EXPECT_TRUE(second->ended().done());
  EXPECT_FALSE(other->ended().done());
  // Gone entries are out of the register (the sanitizer sees a touch).
  first.reset();
  second.reset();
  bodies.end("a");
  bodies.end("never entered");
  EXPECT_FALSE(other->ended().done());
}

TEST(SessionBodies, AnEntryEndsAtItsSessionsDeadline) {
  sessionBodies bodies;
  const timeutil::Instant now = timeutil::now();
  const struct {
    const char* name;
    timeutil::Instant deadline;
    bool endsSoon;
  } cases[] = {
      {"passed", now - 1s, true},
      {"in a moment", now + 200ms, true},
      {"in a day", now + 24h, false},
      {"none", timeutil::Instant::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = bodies.enter("s", c.deadline);
    // Bounded: a moment is 200 ms; one that does not end is looked at
    // past it.
    for (int i = 0; i < (c.endsSoon ? 100 : 6) && !entry->ended().done(); i++) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(entry->ended().done(), c.endsSoon);
  }
}

}  // namespace
}  // namespace lumbra
