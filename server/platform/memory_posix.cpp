/*
 * Caps glibc's arenas at the processor count; without glibc the function does nothing.
 */
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "server/platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "lib/core/os.h"

namespace lumbra::platform {

void setUpAllocator() {
#if defined(__GLIBC__)
  if (!os::getEnv("MALLOC_ARENA_MAX").empty()) return;
  // hardware_concurrency returns 0 when the count is unknown; max turns that into one arena.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
#endif
}

}  // namespace lumbra::platform
