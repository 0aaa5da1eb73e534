// Cleanup of expired data.
//
// Once an hour (the first pass one hour after the task starts) a pass
// removes what has run out: stored answers of idempotent prepares whose
// file is gone, queue reservations no upload holds any more, expired
// download sessions and password attempt windows, expired sites, published
// files past their expiry and upload sessions that were cancelled or
// abandoned. An abandoned session is first retired to "expired"; retired
// sessions stay as rows (tombstones, so a late client gets "gone" rather
// than "not found") until 24 hours after their upload deadline.
//
// Per-file work runs only under the file's exclusive "task" lock, waited
// for at most 100 ms: a file in use is skipped and tried again next hour.
// Nothing here stops on an error; failed statements and files are left for
// the next pass. Passes may run beside any request handler; the hourly
// task never runs two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/http/http.h"

namespace lumbra {

// What one pass removed: files counts the sessions retired in the pass
// plus the files rows deleted; sites the sites deleted.
struct cleanupCounts {
  int64_t files = 0;
  int64_t sites = 0;
};

// The hourly rhythm of the cleanup task, with its period as a parameter:
// pass runs first one period after the call, then on every later multiple
// of the period. Passes never overlap: when one outlasts the period, the
// next starts as soon as it ends and the ticks missed meanwhile are
// dropped. Returns only when ctx ends (never, for the process's task).
void runEvery(const http::Context& ctx, std::chrono::nanoseconds period, const std::function<void()>& pass);

}  // namespace lumbra
