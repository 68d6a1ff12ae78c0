// Processor features, read with cpuid and xgetbv. The answer does not depend on a compiler
// runtime having initialised its processor model (under some toolchains a shared object's
// __builtin_cpu_supports says no to everything).
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace brindle {

// AVX2 and popcnt usable: the processor has them and the operating system saves the AVX
// registers on a context switch.
inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  constexpr unsigned osxsave = 1u << 27, popcnt = 1u << 23;
  if ((c & osxsave) == 0 || (c & popcnt) == 0) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned sse_and_avx_state = 0x6;
  if ((xcr0_low & sse_and_avx_state) != sse_and_avx_state) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  constexpr unsigned avx2 = 1u << 5;
  return (b & avx2) != 0;
#else
  return false;
#endif
}

}  // namespace brindle
