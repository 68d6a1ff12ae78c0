// The cpuid reading of processor features agrees with the compiler's own detection, which works
// in an executable built by g++ (the index's AVX2 path depends on it).
#include <gtest/gtest.h>

#include "cpu_features.h"

TEST(CpuFeatures, Avx2AgreesWithTheCompilersDetection) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool expected = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  EXPECT_EQ(brindle::cpu_has_avx2(), expected);
#else
  EXPECT_FALSE(brindle::cpu_has_avx2());
#endif
}
