// The process's memory allocator, set up once at the start of main, before
// the server starts its threads.
//
// glibc gives a thread that allocates while the other arenas are busy an
// arena of its own, up to eight per processor, and an arena keeps the pages
// it has used. A server that runs a thread per long transfer would keep one
// for nearly every transfer it has served at once: 200 parallel downloads
// held about 60 MiB where a bound of one arena per processor holds under
// 50. No more threads than processors run at once, so the bound costs
// little waiting. An operator's MALLOC_ARENA_MAX is left to rule.
#pragma once

namespace lumbra::platform {

void setUpAllocator();

}  // namespace lumbra::platform
