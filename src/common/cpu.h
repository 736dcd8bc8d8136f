// Run-time checks of the processor's instruction sets, for code compiled with target
// attributes and chosen when it runs.
#pragma once

// 128-bit carry-less multiply with the SSE4.1 that goes with it.
inline bool cpu_has_clmul_sse41() {
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// 256-bit carry-less multiply (VPCLMULQDQ with AVX2), on top of the 128-bit kind.
inline bool cpu_has_vclmul_avx2() {
  return cpu_has_clmul_sse41() && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("vpclmulqdq");
}
