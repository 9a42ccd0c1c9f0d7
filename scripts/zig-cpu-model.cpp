// Linked into every shared object scripts/zig-c++ makes. zig's runtime library defines the CPU
// model that __builtin_cpu_supports reads as weak symbols that never say yes, so the extensions'
// run-time dispatch would never pick AVX2; these strong definitions fill in the feature word as
// libgcc and LLVM's compiler-rt do (the same layout and bit numbers in both), for the features up
// to AVX-512F. Hidden: each extension keeps its own.
#include <cpuid.h>

namespace {

enum Feature : unsigned {
  cmov = 0, mmx = 1, popcnt = 2, sse = 3, sse2 = 4, sse3 = 5, ssse3 = 6, sse4_1 = 7, sse4_2 = 8,
  avx = 9, avx2 = 10, fma = 14, avx512f = 15, bmi = 16, bmi2 = 17,
};

unsigned long long xgetbv0() {
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}

}  // namespace

extern "C" {

struct CpuModel {
  unsigned vendor;
  unsigned type;
  unsigned subtype;
  unsigned features[1];
};

__attribute__((visibility("hidden"))) CpuModel __cpu_model = {0, 0, 0, {0}};
__attribute__((visibility("hidden"))) unsigned __cpu_features2[4] = {0, 0, 0, 0};

__attribute__((visibility("hidden"), constructor(101))) int __cpu_indicator_init() {
  if (__cpu_model.features[0] != 0) return 0;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return -1;
  unsigned f = 0;
  auto set = [&f](bool on, Feature bit) { if (on) f |= 1u << bit; };
  set(d & bit_CMOV, cmov);
  set(d & bit_MMX, mmx);
  set(d & bit_SSE, sse);
  set(d & bit_SSE2, sse2);
  set(c & bit_SSE3, sse3);
  set(c & bit_SSSE3, ssse3);
  set(c & bit_SSE4_1, sse4_1);
  set(c & bit_SSE4_2, sse4_2);
  set(c & bit_POPCNT, popcnt);
  // AVX state must be enabled by the OS (XCR0 bits 1 and 2), AVX-512 state too (bits 5 to 7).
  const bool os_avx = (c & bit_OSXSAVE) && (xgetbv0() & 0x6) == 0x6;
  const bool os_avx512 = os_avx && (xgetbv0() & 0xe0) == 0xe0;
  set(os_avx && (c & bit_AVX), avx);
  set(os_avx && (c & bit_FMA), fma);
  unsigned max = __get_cpuid_max(0, nullptr);
  if (max >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    set(os_avx && (b & bit_AVX2), avx2);
    set(os_avx512 && (b & bit_AVX512F), avx512f);
    set(b & bit_BMI, bmi);
    set(b & bit_BMI2, bmi2);
  }
  __cpu_model.features[0] = f;
  return 0;
}

}  // extern "C"
