// A background task's fixed rhythm.
#pragma once

#include <chrono>
#include <functional>

#include "lib/http/http.h"

namespace lumbra {

// The rhythm of a periodic task (the hourly cleanup, the notification
// outbox), with its period as a parameter: pass runs first one period after
// the call, then on every later multiple of the period. Passes never
// overlap: when one outlasts the period, the next starts as soon as it ends
// and the ticks missed meanwhile are dropped. Returns only when ctx ends (never, for the process's task).
void runEvery(const http::Context& ctx, std::chrono::nanoseconds period, const std::function<void()>& pass);

}  // namespace lumbra
