// Edge coverage for libFuzzer from code built by g++.
//
// g++'s -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at
// every edge, a form the libFuzzer runtime no longer reads. The link
// redirects those calls here (--wrap), and each return address is hashed
// into libFuzzer's extra counters, which it treats like its own 8-bit
// edge counters. Collisions only make coverage coarser.
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t lumbraEdgeCounters[1 << 16];

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint64_t h = (pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull;
  uint8_t& c = lumbraEdgeCounters[h >> 48];
  if (c != 0xff) ++c;
}

// g++ also traces floating-point comparisons, which libFuzzer has no hook
// for; they carry no useful guidance for these targets.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}
