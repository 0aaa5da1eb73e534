// How much more heap the process held at its highest while a piece of code
// ran than when it began, counted by the address sanitizer's allocation
// hooks: every thread's allocations count, the server's included, so it
// bounds from outside what a request made the server take.
//
// The hooks exist only in the sanitizer build; elsewhere `supported` is
// false and a test skips what it would measure.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (g++ ships the runtime but
// not its header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace lumbra::test {

class AllocationPeak {
 public:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool supported = true;
#else
  static constexpr bool supported = false;
#endif

  // The highest heap growth, in bytes, while fn ran. One measurement at a
  // time in the process.
  static int64_t during(const std::function<void()>& fn) {
    install();
    live().store(0);
    peak().store(0);
    counting().store(true);
    fn();
    counting().store(false);
    return peak().load();
  }

 private:
  static std::atomic<int64_t>& live() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static std::atomic<int64_t>& peak() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static std::atomic<bool>& counting() {
    static std::atomic<bool> v{false};
    return v;
  }

#if defined(__SANITIZE_ADDRESS__)
  static void onMalloc(const volatile void*, size_t size) {
    if (!counting().load(std::memory_order_relaxed)) return;
    const int64_t now = live().fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = peak().load();
    while (now > seen && !peak().compare_exchange_weak(seen, now)) {
    }
  }
  // Called before the block is given back, while its size is still known.
  // A block from before the measurement lowers the count below its start,
  // which can only make the peak look smaller by what was freed, never
  // larger.
  static void onFree(const volatile void* p) {
    if (!counting().load(std::memory_order_relaxed)) return;
    live().fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
  }
  static void install() {
    // The hooks cannot be taken out again: they are put in once and switched
    // by `counting`.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    (void)installed;
  }
#else
  static void install() {}
#endif
};

}  // namespace lumbra::test
