#include "server/upload/session_bodies.h"

#include <algorithm>
#include <chrono>

namespace lumbra {

namespace {

// A deadline beyond this is as good as none, and keeps the steady clock's
// arithmetic far from overflowing.
constexpr std::chrono::nanoseconds farthest = std::chrono::hours(24 * 365 * 10);

}  // namespace

sessionBodies::entry::entry(sessionBodies& owner, std::string id, std::chrono::nanoseconds left)
    : owner_(owner), id_(std::move(id)), ended_(left) {}

sessionBodies::entry::~entry() {
  std::lock_guard lock(owner_.mu_);
  auto [first, last] = owner_.bodies_.equal_range(id_);
  for (auto it = first; it != last; ++it) {
    if (it->second == this) {
      owner_.bodies_.erase(it);
      break;
    }
  }
}

std::unique_ptr<sessionBodies::entry> sessionBodies::enter(const std::string& id, timeutil::Instant deadline) {
  const timeutil::Instant now = timeutil::now();
  const std::chrono::nanoseconds left =
      deadline <= now ? std::chrono::nanoseconds::zero()
                      : (deadline - now > farthest ? farthest : std::chrono::nanoseconds(deadline - now));
  std::unique_ptr<entry> e(new entry(*this, id, left));
  std::lock_guard lock(mu_);
  bodies_.emplace(id, e.get());
  return e;
}

void sessionBodies::end(const std::string& id) {
  // Under the lock an entry cannot go away while it is ended; cancel()
  // only marks the context.
  std::lock_guard lock(mu_);
  auto [first, last] = bodies_.equal_range(id);
  for (auto it = first; it != last; ++it) it->second->ended_.cancel();
}

}  // namespace lumbra
