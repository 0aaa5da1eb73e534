#include "server/base/run_every.h"

#include "lib/http/context.h"

namespace lumbra {

void runEvery(const http::Context& ctx, std::chrono::nanoseconds period, const std::function<void()>& pass) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + period;
  bool due = false;  // a tick fell while the last pass ran
  for (;;) {
    if (!due) {
      const auto wait = next - clock::now();
      if (wait > wait.zero() && !http::sleepFor(ctx, wait)) return;
      if (ctx.done()) return;
      next += period;
    }
    due = false;
    pass();
    if (ctx.done()) return;
    // One tick that fell during the pass starts the next pass at once; any
    // further ones are dropped and the rhythm stays on its grid.
    const auto now = clock::now();
    if (next <= now) {
      due = true;
      while (next <= now) next += period;
    }
  }
}

}  // namespace lumbra
