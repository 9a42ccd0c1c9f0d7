#include "kernels/window_dot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVANE_WINDOW_DOT_X86 1
#include <dlfcn.h>
#include <immintrin.h>
#else
#define CORVANE_WINDOW_DOT_X86 0
#endif

namespace corvane::kernels {

namespace {

constexpr std::intptr_t kItem = sizeof(double);

// What np.dot hands to BLAS as it is: an aligned window with a positive stride that is a multiple
// of the item size (a zero stride only for one element). Anything else it copies first.
bool blas_ready(const char* data, std::intptr_t stride, std::intptr_t length) noexcept {
  if (reinterpret_cast<std::uintptr_t>(data) % kItem != 0) return false;
  if (stride < 0 || stride % kItem != 0) return false;
  return stride != 0 || length <= 1;
}

double load(const char* p) noexcept {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void call_dot(DotFunction dot, const char* a, std::intptr_t a_stride, const char* b, std::intptr_t b_stride,
              std::intptr_t n, double* out) noexcept {
  dot(const_cast<char*>(a), a_stride, const_cast<char*>(b), b_stride, out, n, nullptr);
}

#if CORVANE_WINDOW_DOT_X86

// --- the replica ---------------------------------------------------------------------------------
// One window per lane, 4 consecutive windows per vector, kVectors vectors (kLanes windows) per group.

constexpr int kVectors = 8;
constexpr std::intptr_t kLanes = 4 * kVectors;

#define CORVANE_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// The 16 accumulators of the blocks, per vector, into part[m] (lane = window). Vector g of
// accumulator m sums x[4g + 16b + m] * w[16b + m] over the blocks b in order. Vectors g and g + 4
// read the same elements one block apart (4(g + 4) + 16(b - 1) = 4g + 16b), so each load serves two.
CORVANE_AVX2 void block_sums(const double* x, const double* w, std::intptr_t blocks, double (*part)[kLanes]) noexcept {
  for (int m = 0; m < 16; ++m) {
    const double* xm = x + m;
    const double* wm = w + m;
    __m256d acc[kVectors];
    for (int g = 0; g < kVectors; ++g) acc[g] = _mm256_setzero_pd();
    __m256d w_previous = _mm256_broadcast_sd(wm);
    for (int r = 0; r < 4; ++r) acc[r] = _mm256_fmadd_pd(_mm256_loadu_pd(xm + 4 * r), w_previous, acc[r]);
    for (std::intptr_t b = 1; b < blocks; ++b) {
      const __m256d w_now = _mm256_broadcast_sd(wm + 16 * b);
      for (int r = 0; r < 4; ++r) {
        const __m256d xv = _mm256_loadu_pd(xm + 16 * b + 4 * r);
        acc[r] = _mm256_fmadd_pd(xv, w_now, acc[r]);
        acc[r + 4] = _mm256_fmadd_pd(xv, w_previous, acc[r + 4]);
      }
      w_previous = w_now;
    }
    for (int r = 0; r < 4; ++r) {
      acc[r + 4] = _mm256_fmadd_pd(_mm256_loadu_pd(xm + 16 * blocks + 4 * r), w_previous, acc[r + 4]);
    }
    for (int g = 0; g < kVectors; ++g) _mm256_store_pd(part[m] + 4 * g, acc[g]);
  }
}

// The kernel's reduction of the 16 accumulators.
CORVANE_AVX2 __m256d reduce16(const double (*part)[kLanes], int g) noexcept {
  __m256d p[16];
  for (int m = 0; m < 16; ++m) p[m] = _mm256_load_pd(part[m] + 4 * g);
  const __m256d even = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(p[0], p[2]), _mm256_add_pd(p[4], p[6])),
                                     _mm256_add_pd(_mm256_add_pd(p[8], p[10]), _mm256_add_pd(p[12], p[14])));
  const __m256d odd = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(p[1], p[3]), _mm256_add_pd(p[5], p[7])),
                                    _mm256_add_pd(_mm256_add_pd(p[9], p[11]), _mm256_add_pd(p[13], p[15])));
  return _mm256_add_pd(even, odd);
}

// One element of the tail: a multiply then an add, or one fused step.
template <bool FusedTail>
CORVANE_AVX2 __m256d tail_step(__m256d dot, __m256d xv, __m256d wv) noexcept {
  if constexpr (FusedTail) {
    return _mm256_fmadd_pd(xv, wv, dot);
  } else {
    return _mm256_add_pd(dot, _mm256_mul_pd(xv, wv));
  }
}

// kLanes windows from x into out; true when any of them is NaN.
template <bool FusedTail>
__attribute__((target("avx2,fma"))) bool replica_group(const double* x, const double* w, std::intptr_t period,
                                                       double* out) noexcept {
  const std::intptr_t blocks = period / 16;
  const std::intptr_t body = blocks * 16;
  __m256d d[kVectors];
  if (blocks > 0) {
    alignas(32) double part[16][kLanes];
    block_sums(x, w, blocks, part);
    for (int g = 0; g < kVectors; ++g) d[g] = reduce16(part, g);
  } else {
    for (int g = 0; g < kVectors; ++g) d[g] = _mm256_setzero_pd();
  }
  for (std::intptr_t k = body; k < period; ++k) {
    const __m256d wv = _mm256_broadcast_sd(w + k);
    for (int g = 0; g < kVectors; ++g) d[g] = tail_step<FusedTail>(d[g], _mm256_loadu_pd(x + 4 * g + k), wv);
  }
  // NumPy adds the BLAS result to a sum that starts at 0.0 (which turns -0.0 into +0.0).
  __m256d nan = _mm256_setzero_pd();
  for (int g = 0; g < kVectors; ++g) {
    const __m256d v = _mm256_add_pd(_mm256_setzero_pd(), d[g]);
    _mm256_storeu_pd(out + 4 * g, v);
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
  }
  return _mm256_movemask_pd(nan) != 0;
}

// With one weight for all elements the tail runs as a wavefront: at step t, vector g of a group
// takes its element t - 4g, which is x[t] for every g (4g + (t - 4g)), so one load per step serves
// the whole group and each vector still takes its elements in order. About Tail / 4 vectors of a
// group are in flight at a step, so kWaveGroups groups run side by side to cover the add latency.
constexpr int kWaveGroups = 3;
constexpr int kWaveVectors = kWaveGroups * kVectors;
constexpr std::intptr_t kWaveLanes = 4 * kWaveVectors;

// The product of one step is the same for every vector (x[t] * w), and the adds are the bulk of
// the work; a third of the chains add with fma(product, 1.0, sum), which is the same rounding of
// the same exact sum, so that the multiply-add ports share the adds.
template <bool FusedTail, int C>
CORVANE_AVX2 __m256d wave_step_of(__m256d dot, __m256d xv, __m256d wv) noexcept {
  if constexpr (!FusedTail && C % 3 == 1) {
    return _mm256_fmadd_pd(_mm256_mul_pd(xv, wv), _mm256_set1_pd(1.0), dot);
  } else {
    return tail_step<FusedTail>(dot, xv, wv);
  }
}

template <bool FusedTail, bool Body, int Tail, int Step, int C>
CORVANE_AVX2 void wave_chain(__m256d xv, __m256d wv, const double* start, __m256d& d, double* out,
                             __m256d& nan) noexcept {
  constexpr int first = 4 * (C % kVectors);
  constexpr int last = first + Tail - 1;
  if constexpr (Step >= first && Step <= last) {
    if constexpr (Step == first) d = Body ? _mm256_loadu_pd(start + 4 * C) : _mm256_setzero_pd();
    d = wave_step_of<FusedTail, C>(d, xv, wv);
    if constexpr (Step == last) {
      // Without blocks and with separate multiplies the sum started as 0.0 + x[0] * w, and sums of
      // doubles do not round to zero, so it cannot be -0.0: NumPy's 0.0 + sum changes nothing then.
      // (A fused step can round a tiny exact result to -0.0.)
      const __m256d v = (Body || FusedTail) ? _mm256_add_pd(_mm256_setzero_pd(), d) : d;
      _mm256_storeu_pd(out + 4 * C, v);
      nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
    }
  }
}

template <bool FusedTail, bool Body, int Tail, int Step, int... C>
CORVANE_AVX2 void wave_step(const double* xt, __m256d wv, const double* start, __m256d (&d)[kWaveVectors],
                            double* out, __m256d& nan, std::integer_sequence<int, C...>) noexcept {
  __m256d xv[kWaveGroups];
  for (int q = 0; q < kWaveGroups; ++q) xv[q] = _mm256_loadu_pd(xt + kLanes * q + Step);
  (wave_chain<FusedTail, Body, Tail, Step, C>(xv[C / kVectors], wv, start, d[C], out, nan), ...);
}

template <bool FusedTail, bool Body, int Tail, int... Steps>
CORVANE_AVX2 void wave(const double* xt, __m256d wv, const double* start, __m256d (&d)[kWaveVectors], double* out,
                       __m256d& nan, std::integer_sequence<int, Steps...>) noexcept {
  (wave_step<FusedTail, Body, Tail, Steps>(xt, wv, start, d, out, nan, std::make_integer_sequence<int, kWaveVectors>{}),
   ...);
}

// kWaveLanes windows with equal weights w and a tail of Tail (> 0) elements starting at xt, from
// the sums of their blocks (Body) or from zero; true when any is NaN.
template <bool FusedTail, bool Body, int Tail>
__attribute__((target("avx2,fma"))) bool wave_group(const double* xt, double w, const double* start,
                                                    double* out) noexcept {
  __m256d d[kWaveVectors];
  __m256d nan = _mm256_setzero_pd();
  wave<FusedTail, Body, Tail>(xt, _mm256_set1_pd(w), start, d, out, nan,
                              std::make_integer_sequence<int, Tail + 4 * (kVectors - 1)>{});
  return _mm256_movemask_pd(nan) != 0;
}

using WaveFunction = bool (*)(const double*, double, const double*, double*) noexcept;

template <bool FusedTail, bool Body, int... Tails>
constexpr std::array<WaveFunction, sizeof...(Tails)> wave_groups(std::integer_sequence<int, Tails...>) {
  return {&wave_group<FusedTail, Body, Tails + 1>...};
}

template <bool FusedTail>
WaveFunction wave_function(bool body, std::intptr_t tail) noexcept {
  static constexpr auto with_body = wave_groups<FusedTail, true>(std::make_integer_sequence<int, 15>{});
  static constexpr auto tail_only = wave_groups<FusedTail, false>(std::make_integer_sequence<int, 15>{});
  return (body ? with_body : tail_only)[static_cast<size_t>(tail - 1)];
}

bool equal_weights(const double* w, std::intptr_t period) noexcept {
  for (std::intptr_t k = 1; k < period; ++k) {
    if (std::memcmp(w, w + k, sizeof(double)) != 0) return false;
  }
  return true;
}

// With one weight for all elements, accumulator m of window i sums x[i + m + 16b] * w over the
// blocks b: a chain A(j) of j = i + m alone, so each chain is computed once and serves 16 windows.
// The reduction's pairs are shared the same way: with P1(j) = A(j) + A(j + 2),
// P2(j) = P1(j) + P1(j + 4) and P3(j) = P2(j) + P2(j + 8), window i's reduction
// (((a0+a2)+(a4+a6))+((a8+a10)+(a12+a14))) + (((a1+a3)+(a5+a7))+((a9+a11)+(a13+a15))) is P3(i) + P3(i + 1).
// sums[i] for i < n; scratch holds 2 * (n + 15) doubles.
__attribute__((target("avx2,fma"))) void shared_block_sums(const double* x, double w, std::intptr_t blocks,
                                                           std::intptr_t n, double* sums, double* scratch) noexcept {
  double* a = scratch;
  double* b = scratch + n + 15;
  const std::intptr_t chains = n + 15;
  const __m256d wv = _mm256_set1_pd(w);
  std::intptr_t j = 0;
  for (; j + kLanes <= chains; j += kLanes) {
    __m256d acc[kVectors];
    for (int g = 0; g < kVectors; ++g) acc[g] = _mm256_setzero_pd();
    for (std::intptr_t k = 0; k < blocks; ++k) {
      for (int g = 0; g < kVectors; ++g) acc[g] = _mm256_fmadd_pd(_mm256_loadu_pd(x + j + 4 * g + 16 * k), wv, acc[g]);
    }
    for (int g = 0; g < kVectors; ++g) _mm256_storeu_pd(a + j + 4 * g, acc[g]);
  }
  for (; j < chains; ++j) {
    __m128d acc = _mm_setzero_pd();
    for (std::intptr_t k = 0; k < blocks; ++k) acc = _mm_fmadd_sd(_mm_load_sd(x + j + 16 * k), _mm_set_sd(w), acc);
    a[j] = _mm_cvtsd_f64(acc);
  }
  for (std::intptr_t i = 0; i < n + 13; ++i) b[i] = a[i] + a[i + 2];
  for (std::intptr_t i = 0; i < n + 9; ++i) a[i] = b[i] + b[i + 4];
  for (std::intptr_t i = 0; i < n + 1; ++i) b[i] = a[i] + a[i + 8];
  for (std::intptr_t i = 0; i < n; ++i) sums[i] = b[i] + b[i + 1];
}

// The tail of windows [0, n) from their starting sums (or zero), 4 windows per vector; true when
// any is NaN.
template <bool FusedTail>
__attribute__((target("avx2,fma"))) bool tail_windows(const double* xt, double w, std::intptr_t tail,
                                                      const double* start, std::intptr_t n, double* out) noexcept {
  const __m256d wv = _mm256_set1_pd(w);
  __m256d nan = _mm256_setzero_pd();
  std::intptr_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d d = start ? _mm256_loadu_pd(start + i) : _mm256_setzero_pd();
    for (std::intptr_t k = 0; k < tail; ++k) d = tail_step<FusedTail>(d, _mm256_loadu_pd(xt + i + k), wv);
    d = _mm256_add_pd(_mm256_setzero_pd(), d);
    _mm256_storeu_pd(out + i, d);
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(d, d, _CMP_UNORD_Q));
  }
  bool any = _mm256_movemask_pd(nan) != 0;
  for (; i < n; ++i) {
    __m128d d = start ? _mm_set_sd(start[i]) : _mm_setzero_pd();
    for (std::intptr_t k = 0; k < tail; ++k) {
      const __m128d xk = _mm_load_sd(xt + i + k);
      d = FusedTail ? _mm_fmadd_sd(xk, _mm_set_sd(w), d) : _mm_add_sd(d, _mm_mul_sd(xk, _mm_set_sd(w)));
    }
    out[i] = _mm_cvtsd_f64(_mm_add_sd(_mm_setzero_pd(), d));
    any = any || std::isnan(out[i]);
  }
  return any;
}

// --- OpenBLAS's SkylakeX ddot kernel (also Cooperlake and Sapphire Rapids) ----------------------
// Its kernel takes the first period & -16 elements: first the blocks of 32 (period & -32) in 32
// fused accumulators A0..A31 (element k to A[k % 32]), folded into 16 as a[4q + l] = A[8q + l] +
// A[8q + l + 4] (q, l < 4; all zero without such blocks); then, when one block of 16 is left, one
// more fused step of each a[m] with element m of that block. The 16 are reduced as
// s[l] = ((a[l] + a[4 + l]) + a[8 + l]) + a[12 + l], then (s0 + s2) + (s1 + s3). The tail and
// NumPy's 0.0 + result are the same as with the Haswell kernel, so windows shorter than 16 give
// the same bits under both, and the tail code is shared.

#define CORVANE_AVX512 __attribute__((target("avx512f,avx2,fma"), always_inline)) inline

// Element k's accumulator A[j] folds into a[fold_index(j)].
constexpr int skx_fold_low(int m) { return 8 * (m / 4) + m % 4; }

// The kernel's result for one window, before the tail.
__attribute__((target("avx512f,avx2,fma"))) double skx_body_one(const double* x, const double* w, std::intptr_t period) noexcept {
  const std::intptr_t wide = period & -32;
  double a[16];
  if (wide > 0) {
    double big[32];
    for (int j = 0; j < 32; ++j) {
      double s = 0.0;
      for (std::intptr_t k = j; k < wide; k += 32) s = std::fma(x[k], w[k], s);
      big[j] = s;
    }
    for (int m = 0; m < 16; ++m) a[m] = big[skx_fold_low(m)] + big[skx_fold_low(m) + 4];
  } else {
    for (int m = 0; m < 16; ++m) a[m] = 0.0;
  }
  if (period & 16) {
    for (int m = 0; m < 16; ++m) a[m] = std::fma(x[wide + m], w[wide + m], a[m]);
  }
  double s[4];
  for (int l = 0; l < 4; ++l) s[l] = ((a[l] + a[4 + l]) + a[8 + l]) + a[12 + l];
  return (s[0] + s[2]) + (s[1] + s[3]);
}

template <bool FusedTail>
__attribute__((target("avx512f,avx2,fma"))) double skx_replica_one(const double* x, const double* w, std::intptr_t period) noexcept {
  const std::intptr_t body = period & -16;
  double dot = body > 0 ? skx_body_one(x, w, period) : 0.0;
  for (std::intptr_t k = body; k < period; ++k) dot = FusedTail ? std::fma(x[k], w[k], dot) : dot + x[k] * w[k];
  return 0.0 + dot;
}

// The 16 accumulators reduced, one window per lane.
CORVANE_AVX512 __m512d skx_reduce(const __m512d (&a)[16]) noexcept {
  __m512d s[4];
  for (int l = 0; l < 4; ++l) s[l] = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(a[l], a[4 + l]), a[8 + l]), a[12 + l]);
  return _mm512_add_pd(_mm512_add_pd(s[0], s[2]), _mm512_add_pd(s[1], s[3]));
}

// Groups of 8 windows per vector; kSkxVectors vectors keep the chains' latency covered.
constexpr int kSkxVectors = 4;
constexpr std::intptr_t kSkxLanes = 8 * kSkxVectors;

// Element k of the 8 windows of vector g, from one series (window i starts at x + i)...
struct SkxSeries {
  const double* x;
  CORVANE_AVX512 __m512d operator()(int g, std::intptr_t k) const noexcept { return _mm512_loadu_pd(x + 8 * g + k); }
};
// ... or from one window per series (a tick of many symbols).
struct SkxAcross {
  const double* const* x;
  CORVANE_AVX512 __m512d operator()(int g, std::intptr_t k) const noexcept {
    const double* const* p = x + 8 * g;
    return _mm512_set_pd(p[7][k], p[6][k], p[5][k], p[4][k], p[3][k], p[2][k], p[1][k], p[0][k]);
  }
};

// kSkxLanes windows with any weights into out; true when any is NaN.
template <bool FusedTail, class Element>
__attribute__((target("avx512f,avx2,fma"))) bool skx_group(const Element& element, const double* w,
                                                           std::intptr_t period, double* out) noexcept {
  const std::intptr_t wide = period & -32;
  const std::intptr_t body = period & -16;
  __m512d d[kSkxVectors];
  if (body > 0) {
    alignas(64) double part[32][kSkxLanes];
    for (int j = 0; j < 32; ++j) {
      __m512d acc[kSkxVectors];
      for (int g = 0; g < kSkxVectors; ++g) acc[g] = _mm512_setzero_pd();
      for (std::intptr_t k = j; k < wide; k += 32) {
        const __m512d wk = _mm512_set1_pd(w[k]);
        for (int g = 0; g < kSkxVectors; ++g) acc[g] = _mm512_fmadd_pd(element(g, k), wk, acc[g]);
      }
      for (int g = 0; g < kSkxVectors; ++g) _mm512_store_pd(part[j] + 8 * g, acc[g]);
    }
    for (int g = 0; g < kSkxVectors; ++g) {
      __m512d a[16];
      for (int m = 0; m < 16; ++m) {
        a[m] = _mm512_add_pd(_mm512_load_pd(part[skx_fold_low(m)] + 8 * g), _mm512_load_pd(part[skx_fold_low(m) + 4] + 8 * g));
      }
      if (period & 16) {
        for (int m = 0; m < 16; ++m) {
          a[m] = _mm512_fmadd_pd(element(g, wide + m), _mm512_set1_pd(w[wide + m]), a[m]);
        }
      }
      d[g] = skx_reduce(a);
    }
  } else {
    for (int g = 0; g < kSkxVectors; ++g) d[g] = _mm512_setzero_pd();
  }
  for (std::intptr_t k = body; k < period; ++k) {
    const __m512d wk = _mm512_set1_pd(w[k]);
    for (int g = 0; g < kSkxVectors; ++g) {
      const __m512d xk = element(g, k);
      d[g] = FusedTail ? _mm512_fmadd_pd(xk, wk, d[g]) : _mm512_add_pd(d[g], _mm512_mul_pd(xk, wk));
    }
  }
  __mmask8 nan = 0;
  for (int g = 0; g < kSkxVectors; ++g) {
    const __m512d v = _mm512_add_pd(_mm512_setzero_pd(), d[g]);
    _mm512_storeu_pd(out + 8 * g, v);
    nan = static_cast<__mmask8>(nan | _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q));
  }
  return nan != 0;
}

// With one weight for all elements the kernel's sums are shared between windows, as with Haswell's.
// A[j] of window i sums x[i + j + 32b] * w over the blocks b of 32: a chain C(i + j). Since
// 8q + l = (4q + l) + 4q, a[4q + l] of window i is G_q(i + 4q + l) with
// G_q(t) = fma(x[t + wide], w, C(t + 4q) + C(t + 4q + 4)) (the fma only with a block of 16 left),
// s[l] of window i is S(i + l) with S(t) = ((G_0(t) + G_1(t + 4)) + G_2(t + 8)) + G_3(t + 12),
// and the result is (S(i) + S(i + 2)) + (S(i + 1) + S(i + 3)).
// sums[i] (i < n) gets window i's kernel result; scratch holds 6 * (n + 31) doubles.
constexpr std::intptr_t skx_scratch(std::intptr_t n) noexcept { return 6 * (n + 31); }

__attribute__((target("avx512f,avx2,fma"))) void skx_shared_block_sums(const double* x, double w,
                                                                       std::intptr_t period, std::intptr_t n,
                                                                       double* sums, double* scratch) noexcept {
  const std::intptr_t wide = period & -32;
  const bool half = (period & 16) != 0;
  double* c = scratch;           // n + 31 chains
  double* g = c + (n + 31);      // 4 x (n + 15)
  double* s = g + 4 * (n + 15);  // n + 3
  const __m512d wv = _mm512_set1_pd(w);
  const std::intptr_t chains = n + 31;
  std::intptr_t t = 0;
  for (; t + kSkxLanes <= chains; t += kSkxLanes) {
    __m512d acc[kSkxVectors];
    for (int v = 0; v < kSkxVectors; ++v) acc[v] = _mm512_setzero_pd();
    for (std::intptr_t k = 0; k < wide; k += 32) {
      for (int v = 0; v < kSkxVectors; ++v) acc[v] = _mm512_fmadd_pd(_mm512_loadu_pd(x + t + 8 * v + k), wv, acc[v]);
    }
    for (int v = 0; v < kSkxVectors; ++v) _mm512_storeu_pd(c + t + 8 * v, acc[v]);
  }
  for (; t < chains; ++t) {
    double acc = 0.0;
    for (std::intptr_t k = 0; k < wide; k += 32) acc = std::fma(x[t + k], w, acc);
    c[t] = acc;
  }
  const std::intptr_t gn = n + 15;
  for (int q = 0; q < 4; ++q) {
    double* gq = g + q * gn;
    const double* cq = c + 4 * q;
    std::intptr_t j = 0;
    for (; j + 8 <= gn; j += 8) {
      __m512d v = _mm512_add_pd(_mm512_loadu_pd(cq + j), _mm512_loadu_pd(cq + j + 4));
      if (half) v = _mm512_fmadd_pd(_mm512_loadu_pd(x + j + wide), wv, v);
      _mm512_storeu_pd(gq + j, v);
    }
    for (; j < gn; ++j) gq[j] = half ? std::fma(x[j + wide], w, cq[j] + cq[j + 4]) : cq[j] + cq[j + 4];
  }
  const double *g0 = g, *g1 = g + gn + 4, *g2 = g + 2 * gn + 8, *g3 = g + 3 * gn + 12;
  std::intptr_t j = 0;
  for (; j + 8 <= n + 3; j += 8) {
    const __m512d v = _mm512_add_pd(
        _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(g0 + j), _mm512_loadu_pd(g1 + j)), _mm512_loadu_pd(g2 + j)),
        _mm512_loadu_pd(g3 + j));
    _mm512_storeu_pd(s + j, v);
  }
  for (; j < n + 3; ++j) s[j] = ((g0[j] + g1[j]) + g2[j]) + g3[j];
  std::intptr_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d v = _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(s + i), _mm512_loadu_pd(s + i + 2)),
                                    _mm512_add_pd(_mm512_loadu_pd(s + i + 1), _mm512_loadu_pd(s + i + 3)));
    _mm512_storeu_pd(sums + i, v);
  }
  for (; i < n; ++i) sums[i] = (s[i] + s[i + 2]) + (s[i + 1] + s[i + 3]);
}

#undef CORVANE_AVX512

// Windows [0, count) with equal weights; a window whose result is NaN is handed to `redo`.
template <bool FusedTail, bool Skx, class Redo>
void equal_weight_windows(const double* x, double w, std::intptr_t period, std::intptr_t count, double* out,
                          Redo&& redo) {
  constexpr std::intptr_t kChunk = 8 * kWaveLanes;
  const std::intptr_t blocks = period / 16;
  const std::intptr_t body = blocks * 16;
  const std::intptr_t tail = period - body;
  std::vector<double> sums, scratch;
  if (blocks > 0) {
    sums.resize(static_cast<size_t>(std::min(count, kChunk)));
    scratch.resize(static_cast<size_t>(Skx ? skx_scratch(static_cast<std::intptr_t>(sums.size()))
                                           : 2 * (static_cast<std::intptr_t>(sums.size()) + 15)));
  }
  for (std::intptr_t c = 0; c < count; c += kChunk) {
    const std::intptr_t n = std::min(kChunk, count - c);
    const double* start = nullptr;
    if (blocks > 0) {
      if constexpr (Skx) {
        skx_shared_block_sums(x + c, w, period, n, sums.data(), scratch.data());
      } else {
        shared_block_sums(x + c, w, blocks, n, sums.data(), scratch.data());
      }
      start = sums.data();
    }
    double* to = out + c;
    const double* xt = x + c + body;
    bool nan = false;
    std::intptr_t i = 0;
    if (tail > 0) {
      const WaveFunction wave = wave_function<FusedTail>(blocks > 0, tail);
      for (; i + kWaveLanes <= n; i += kWaveLanes) nan |= wave(xt + i, w, start ? start + i : nullptr, to + i);
    }
    nan |= tail_windows<FusedTail>(xt + i, w, tail, start ? start + i : nullptr, n - i, to + i);
    if (nan) [[unlikely]] {
      for (std::intptr_t k = 0; k < n; ++k) {
        if (std::isnan(to[k])) redo(c + k);
      }
    }
  }
}

#undef CORVANE_AVX2

// The same sequence for one window, for groups of fewer than kLanes windows.
template <bool FusedTail>
__attribute__((target("avx2,fma"))) double replica_one(const double* x, const double* w,
                                                       std::intptr_t period) noexcept {
  const std::intptr_t blocks = period / 16;
  const std::intptr_t body = blocks * 16;
  __m128d dot = _mm_setzero_pd();
  if (blocks > 0) {
    __m128d a[16];
    for (int m = 0; m < 16; ++m) {
      a[m] = _mm_setzero_pd();
      for (std::intptr_t b = 0; b < blocks; ++b) {
        const std::intptr_t k = 16 * b + m;
        a[m] = _mm_fmadd_sd(_mm_load_sd(x + k), _mm_load_sd(w + k), a[m]);
      }
    }
    const __m128d even = _mm_add_sd(_mm_add_sd(_mm_add_sd(a[0], a[2]), _mm_add_sd(a[4], a[6])),
                                    _mm_add_sd(_mm_add_sd(a[8], a[10]), _mm_add_sd(a[12], a[14])));
    const __m128d odd = _mm_add_sd(_mm_add_sd(_mm_add_sd(a[1], a[3]), _mm_add_sd(a[5], a[7])),
                                   _mm_add_sd(_mm_add_sd(a[9], a[11]), _mm_add_sd(a[13], a[15])));
    dot = _mm_add_sd(even, odd);
  }
  for (std::intptr_t k = body; k < period; ++k) {
    const __m128d xk = _mm_load_sd(x + k);
    const __m128d wk = _mm_load_sd(w + k);
    if constexpr (FusedTail) {
      dot = _mm_fmadd_sd(xk, wk, dot);
    } else {
      dot = _mm_add_sd(dot, _mm_mul_sd(xk, wk));
    }
  }
  return _mm_cvtsd_f64(_mm_add_sd(_mm_setzero_pd(), dot));
}

// The windows [0, count); a window whose result is NaN is handed to `redo`, in order.
template <bool FusedTail, bool Skx, class Redo>
void replica_windows(const double* x, const double* w, std::intptr_t period, std::intptr_t count, double* out,
                     Redo&& redo) {
  if (equal_weights(w, period)) {
    equal_weight_windows<FusedTail, Skx>(x, w[0], period, count, out, redo);
    return;
  }
  constexpr std::intptr_t lanes = Skx ? kSkxLanes : kLanes;
  std::intptr_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    const bool nan = Skx ? skx_group<FusedTail>(SkxSeries{x + i}, w, period, out + i) : replica_group<FusedTail>(x + i, w, period, out + i);
    if (nan) [[unlikely]] {
      for (std::intptr_t k = i; k < i + lanes; ++k) {
        if (std::isnan(out[k])) redo(k);
      }
    }
  }
  for (; i < count; ++i) {
    out[i] = Skx ? skx_replica_one<FusedTail>(x + i, w, period) : replica_one<FusedTail>(x + i, w, period);
    if (std::isnan(out[i])) [[unlikely]] redo(i);
  }
}

template <class Redo>
void replica_windows(DotOrder order, const double* x, const double* w, std::intptr_t period, std::intptr_t count,
                     double* out, Redo&& redo) {
  switch (order) {
    case DotOrder::haswell_fused_tail: replica_windows<true, false>(x, w, period, count, out, redo); break;
    case DotOrder::skylakex: replica_windows<false, true>(x, w, period, count, out, redo); break;
    case DotOrder::skylakex_fused_tail: replica_windows<true, true>(x, w, period, count, out, redo); break;
    default: replica_windows<false, false>(x, w, period, count, out, redo); break;
  }
}

// --- windows BLAS takes with a stride other than one ----------------------------------------------
// OpenBLAS's ddot then runs plain C without fused steps: products in fours, the first and third
// added into one sum and the second and fourth into another, the rest into the first one by one,
// and the two sums added at the end. Computed here on contiguous copies (the same values), one
// window per lane.

constexpr int kStridedVectors = 4;
constexpr std::intptr_t kStridedLanes = 4 * kStridedVectors;

__attribute__((target("avx2,fma"))) bool strided_group(const double* x, const double* w, std::intptr_t period,
                                                       double* out) noexcept {
  __m256d t1[kStridedVectors], t2[kStridedVectors];
  for (int g = 0; g < kStridedVectors; ++g) t1[g] = t2[g] = _mm256_setzero_pd();
  const std::intptr_t quads = period & -4;
  for (std::intptr_t k = 0; k < quads; k += 4) {
    const __m256d w0 = _mm256_broadcast_sd(w + k), w1 = _mm256_broadcast_sd(w + k + 1);
    const __m256d w2 = _mm256_broadcast_sd(w + k + 2), w3 = _mm256_broadcast_sd(w + k + 3);
    for (int g = 0; g < kStridedVectors; ++g) {
      const double* xg = x + 4 * g + k;
      const __m256d m1 = _mm256_mul_pd(w0, _mm256_loadu_pd(xg));
      const __m256d m2 = _mm256_mul_pd(w1, _mm256_loadu_pd(xg + 1));
      const __m256d m3 = _mm256_mul_pd(w2, _mm256_loadu_pd(xg + 2));
      const __m256d m4 = _mm256_mul_pd(w3, _mm256_loadu_pd(xg + 3));
      t1[g] = _mm256_add_pd(t1[g], _mm256_add_pd(m1, m3));
      t2[g] = _mm256_add_pd(t2[g], _mm256_add_pd(m2, m4));
    }
  }
  for (std::intptr_t k = quads; k < period; ++k) {
    const __m256d wk = _mm256_broadcast_sd(w + k);
    for (int g = 0; g < kStridedVectors; ++g) {
      t1[g] = _mm256_add_pd(t1[g], _mm256_mul_pd(wk, _mm256_loadu_pd(x + 4 * g + k)));
    }
  }
  __m256d nan = _mm256_setzero_pd();
  for (int g = 0; g < kStridedVectors; ++g) {
    const __m256d v = _mm256_add_pd(_mm256_setzero_pd(), _mm256_add_pd(t1[g], t2[g]));
    _mm256_storeu_pd(out + 4 * g, v);
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
  }
  return _mm256_movemask_pd(nan) != 0;
}

double strided_one(const double* x, const double* w, std::intptr_t period) noexcept {
  double t1 = 0.0, t2 = 0.0;
  const std::intptr_t quads = period & -4;
  for (std::intptr_t k = 0; k < quads; k += 4) {
    const double m1 = w[k] * x[k], m2 = w[k + 1] * x[k + 1], m3 = w[k + 2] * x[k + 2], m4 = w[k + 3] * x[k + 3];
    t1 = t1 + (m1 + m3);
    t2 = t2 + (m2 + m4);
  }
  for (std::intptr_t k = quads; k < period; ++k) t1 = t1 + w[k] * x[k];
  return 0.0 + (t1 + t2);
}

// With equal weights a quad's pair sum w * x[j] + w * x[j + 2] depends on j alone (the second
// sum's is the one at j + 1), so pairs[j] is computed once for every window that adds it.
__attribute__((target("avx2,fma"))) bool strided_equal_group(const double* pairs, const double* x, double w,
                                                             std::intptr_t period, double* out) noexcept {
  __m256d t1[kStridedVectors], t2[kStridedVectors];
  for (int g = 0; g < kStridedVectors; ++g) t1[g] = t2[g] = _mm256_setzero_pd();
  const std::intptr_t quads = period & -4;
  for (std::intptr_t k = 0; k < quads; k += 4) {
    for (int g = 0; g < kStridedVectors; ++g) {
      t1[g] = _mm256_add_pd(t1[g], _mm256_loadu_pd(pairs + 4 * g + k));
      t2[g] = _mm256_add_pd(t2[g], _mm256_loadu_pd(pairs + 4 * g + k + 1));
    }
  }
  const __m256d wv = _mm256_set1_pd(w);
  for (std::intptr_t k = quads; k < period; ++k) {
    for (int g = 0; g < kStridedVectors; ++g) {
      t1[g] = _mm256_add_pd(t1[g], _mm256_mul_pd(wv, _mm256_loadu_pd(x + 4 * g + k)));
    }
  }
  __m256d nan = _mm256_setzero_pd();
  for (int g = 0; g < kStridedVectors; ++g) {
    const __m256d v = _mm256_add_pd(_mm256_setzero_pd(), _mm256_add_pd(t1[g], t2[g]));
    _mm256_storeu_pd(out + 4 * g, v);
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
  }
  return _mm256_movemask_pd(nan) != 0;
}

template <class Redo>
void strided_windows(const double* x, const double* w, std::intptr_t period, std::intptr_t count, double* out,
                     Redo&& redo) {
  std::intptr_t i = 0;
  const std::intptr_t quads = period & -4;
  if (quads > 0 && count >= kStridedLanes && equal_weights(w, period)) {
    std::vector<double> pairs(static_cast<size_t>(count + quads - 3));
    for (size_t j = 0; j < pairs.size(); ++j) pairs[j] = w[0] * x[j] + w[0] * x[j + 2];
    for (; i + kStridedLanes <= count; i += kStridedLanes) {
      if (strided_equal_group(pairs.data() + i, x + i, w[0], period, out + i)) [[unlikely]] {
        for (std::intptr_t k = i; k < i + kStridedLanes; ++k) {
          if (std::isnan(out[k])) redo(k);
        }
      }
    }
  }
  for (; i + kStridedLanes <= count; i += kStridedLanes) {
    if (strided_group(x + i, w, period, out + i)) [[unlikely]] {
      for (std::intptr_t k = i; k < i + kStridedLanes; ++k) {
        if (std::isnan(out[k])) redo(k);
      }
    }
  }
  for (; i < count; ++i) {
    out[i] = strided_one(x + i, w, period);
    if (std::isnan(out[i])) [[unlikely]] redo(i);
  }
}

bool cpu_has_avx2_fma() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool cpu_has_avx512f() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

// --- which BLAS ----------------------------------------------------------------------------------
// The dot function lives in NumPy's extension; the cblas_ddot it calls is resolved through that
// library's own dependencies, which finds the BLAS NumPy uses even beside other copies in the process.
// OpenBLAS builds prefix and suffix their symbols (scipy_..., ...64_ for 64-bit integer builds).

void* find_symbol(void* handle, const char* stem) noexcept {
  static const char* const prefixes[] = {"scipy_", ""};
  static const char* const suffixes[] = {"64_", "", "_64"};
  char name[96];
  for (const char* prefix : prefixes) {
    for (const char* suffix : suffixes) {
      const size_t a = std::strlen(prefix), b = std::strlen(stem), c = std::strlen(suffix);
      if (a + b + c + 1 > sizeof name) continue;
      std::memcpy(name, prefix, a);
      std::memcpy(name + a, stem, b);
      std::memcpy(name + a + b, suffix, c + 1);
      if (void* symbol = dlsym(handle, name)) return symbol;
    }
  }
  return nullptr;
}

// A handle to the already loaded library that holds `address` (closed by the caller).
void* library_of(const void* address) noexcept {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

struct Library {
  void* handle;
  explicit Library(void* h) noexcept : handle(h) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

std::string_view core_name_of(DotFunction dot) noexcept {
  Library numpy(library_of(reinterpret_cast<const void*>(dot)));
  if (!numpy.handle) return {};
  void* ddot = find_symbol(numpy.handle, "cblas_ddot");
  if (!ddot) return {};
  Library blas(library_of(ddot));
  if (!blas.handle) return {};
  void* get_corename = find_symbol(blas.handle, "openblas_get_corename");
  if (!get_corename) return {};
  const char* name = reinterpret_cast<char* (*)()>(get_corename)();
  return name ? std::string_view(name) : std::string_view();
}

bool same_word(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

#endif  // CORVANE_WINDOW_DOT_X86

// --- the check before first use ------------------------------------------------------------------
// Large terms that cancel beside small ones, so that any other order of summation (or a fused step
// where there is none) shows in the last bits; weights that differ per element, so that the pairing
// of products with accumulators shows too.

#if CORVANE_WINDOW_DOT_X86
bool replica_matches_or_throws(DotFunction dot, DotOrder order) {
  // Every way through: a wavefront batch, full and partial groups, vectors of 4 and single windows.
  constexpr std::intptr_t extra_windows = kWaveLanes + kLanes + 7;
  constexpr std::intptr_t longest = kReplicaMaxPeriod - 1;
  std::vector<double> x(static_cast<size_t>(longest + extra_windows)), w(longest), got(extra_windows);
  for (size_t k = 0; k < x.size(); ++k) {
    const double big = (k % 3 == 0) ? 1e16 : (k % 5 == 1 ? 3e8 : 1.0);
    x[k] = ((k % 2) ? -big : big) * (1.0 + 0.1 * static_cast<double>(k % 7)) + 0.37 * static_cast<double>(k);
  }
  for (int weights = 0; weights < 2; ++weights) {
    for (size_t k = 0; k < w.size(); ++k) {
      w[k] = weights == 0 ? 1.0 / 7.0 : 1.0 / 3.0 + 1e-3 * static_cast<double>(k % 11) - 1e-9 * static_cast<double>(k);
    }
    // Every tail length with several block counts, and the longest window taken: a BLAS that
    // split such a dot across threads would show here.
    for (std::intptr_t blocks : {std::intptr_t{0}, std::intptr_t{1}, std::intptr_t{2}, std::intptr_t{3}, std::intptr_t{5},
                                 std::intptr_t{8}, std::intptr_t{13}, std::intptr_t{40}, longest / 16}) {
      for (std::intptr_t tail = 0; tail < 16; ++tail) {
        const std::intptr_t period = 16 * blocks + tail;
        if (period < 2 || period > longest || (blocks > 40 && period != longest)) continue;
        replica_windows(order, x.data(), w.data(), period, extra_windows, got.data(), [](std::intptr_t) {});
        for (std::intptr_t i = 0; i < extra_windows; ++i) {
          double want;
          call_dot(dot, reinterpret_cast<const char*>(x.data() + i), kItem, reinterpret_cast<const char*>(w.data()),
                   kItem, period, &want);
          if (std::memcmp(&want, &got[static_cast<size_t>(i)], sizeof want) != 0) return false;
        }
      }
    }
  }
  return true;
}

// The strided order, against `dot` on an interleaved copy (stride 2) of the same series.
bool strided_matches_or_throws(DotFunction dot) {
  constexpr std::intptr_t windows = kStridedLanes + 5;
  constexpr std::intptr_t longest = kReplicaMaxPeriod - 1;
  std::vector<double> x(static_cast<size_t>(longest + windows)), spread(2 * x.size()), w(longest), got(windows);
  for (size_t k = 0; k < x.size(); ++k) {
    const double big = (k % 3 == 0) ? 1e16 : (k % 5 == 1 ? 3e8 : 1.0);
    x[k] = ((k % 2) ? -big : big) * (1.0 + 0.1 * static_cast<double>(k % 7)) + 0.37 * static_cast<double>(k);
    spread[2 * k] = x[k];
  }
  for (int weights = 0; weights < 2; ++weights) {
    for (size_t k = 0; k < w.size(); ++k) w[k] = weights == 0 ? 1.0 / 7.0 : 1.0 / 3.0 + 1e-3 * static_cast<double>(k % 11);
    for (std::intptr_t period = 2; period <= longest; period = period < 40 ? period + 1 : period * 3 + 1) {
      strided_windows(x.data(), w.data(), period, windows, got.data(), [](std::intptr_t) {});
      for (std::intptr_t i = 0; i < windows; ++i) {
        double want;
        call_dot(dot, reinterpret_cast<const char*>(spread.data() + 2 * i), 2 * kItem,
                 reinterpret_cast<const char*>(w.data()), kItem, period, &want);
        if (std::memcmp(&want, &got[static_cast<size_t>(i)], sizeof want) != 0) return false;
      }
    }
  }
  return true;
}

bool strided_matches(DotFunction dot) noexcept {
  try {
    return strided_matches_or_throws(dot);
  } catch (...) {
    return false;
  }
}

bool replica_matches(DotFunction dot, DotOrder order) noexcept {
  try {
    return replica_matches_or_throws(dot, order);
  } catch (...) {  // out of memory: no replica
    return false;
  }
}
#endif

struct Decision {
  std::once_flag once;
  DotFunction dot = nullptr;
  DotOrder order = DotOrder::per_call;
  bool strided = false;  // windows with a stride other than one replicated too
};

void decide(DotFunction dot, Decision& d) noexcept {
  d.dot = dot;
#if CORVANE_WINDOW_DOT_X86
  if (!cpu_has_avx2_fma()) return;
  const std::string_view core = core_name_of(dot);
  // Cores whose ddot is the Haswell kernel, and those whose ddot is the SkylakeX one.
  const bool haswell = same_word(core, "Haswell") || same_word(core, "Zen");
  const bool skylakex = (same_word(core, "SkylakeX") || same_word(core, "Cooperlake") ||
                         same_word(core, "SapphireRapids")) && cpu_has_avx512f();
  if (!haswell && !skylakex) return;
  const std::array<DotOrder, 2> orders = haswell ? std::array{DotOrder::haswell, DotOrder::haswell_fused_tail}
                                                 : std::array{DotOrder::skylakex, DotOrder::skylakex_fused_tail};
  for (DotOrder order : orders) {
    if (replica_matches(dot, order)) {
      d.order = order;
      break;
    }
  }
  d.strided = strided_matches(dot);
#endif
}

Decision& decision() noexcept {
  static Decision d;
  return d;
}

// The per-call path on BLAS-ready memory.
void per_call_windows(DotFunction dot, const char* x, std::intptr_t x_stride, const char* w, std::intptr_t w_stride,
                      std::intptr_t period, std::intptr_t count, double* out) noexcept {
  for (std::intptr_t i = 0; i < count; ++i) call_dot(dot, x + i * x_stride, x_stride, w, w_stride, period, out + i);
}

}  // namespace

DotOrder dot_order(DotFunction dot) noexcept {
  Decision& d = decision();
  std::call_once(d.once, [&] { decide(dot, d); });
  return d.dot == dot ? d.order : DotOrder::per_call;
}

bool replica_covers(DotOrder order, const char* x, std::intptr_t x_stride, const char* w, std::intptr_t w_stride,
                    std::intptr_t period) noexcept {
  if (order == DotOrder::per_call || period < 2 || period > kReplicaMaxPeriod) return false;
  // BLAS-ready windows go in with their own stride, and only unit strides take the kernel above;
  // windows np.dot copies first are unit-stride by then.
  const bool x_unit = !blas_ready(x, x_stride, period) || x_stride == kItem;
  const bool w_unit = !blas_ready(w, w_stride, period) || w_stride == kItem;
  return x_unit && w_unit;
}

void window_dots(DotFunction dot, const char* x, std::intptr_t x_stride, const char* w, std::intptr_t w_stride,
                 std::intptr_t period, std::intptr_t count, double* out) {
  if (count <= 0) return;
  if (period == 0) {
    std::fill(out, out + count, 0.0);
    return;
  }
  if (period == 1) {  // np.dot of one element each is a plain product, not a BLAS call
    const double wv = load(w);
    for (std::intptr_t i = 0; i < count; ++i) out[i] = load(x + i * x_stride) * wv;
    return;
  }
  // What np.dot copies is copied here once for every window.
  std::vector<double> x_copy, w_copy;
  if (!blas_ready(x, x_stride, period)) {
    const std::intptr_t span = count + period - 1;
    x_copy.resize(static_cast<size_t>(span));
    for (std::intptr_t k = 0; k < span; ++k) x_copy[static_cast<size_t>(k)] = load(x + k * x_stride);
    x = reinterpret_cast<const char*>(x_copy.data());
    x_stride = kItem;
  }
  if (!blas_ready(w, w_stride, period)) {
    w_copy.resize(static_cast<size_t>(period));
    for (std::intptr_t k = 0; k < period; ++k) w_copy[static_cast<size_t>(k)] = load(w + k * w_stride);
    w = reinterpret_cast<const char*>(w_copy.data());
    w_stride = kItem;
  }
#if CORVANE_WINDOW_DOT_X86
  const DotOrder order = dot_order(dot);
  if (replica_covers(order, x, x_stride, w, w_stride, period)) {
    // NaN payloads follow operand order, which the replica does not pin down: BLAS decides those.
    replica_windows(order, reinterpret_cast<const double*>(x), reinterpret_cast<const double*>(w), period, count, out,
                    [&](std::intptr_t i) { call_dot(dot, x + i * x_stride, x_stride, w, w_stride, period, out + i); });
    return;
  }
  // Other strides BLAS takes as they are (NumPy passes strides up to INT_MAX elements).
  constexpr std::intptr_t kIntMax = 2147483647;
  const Decision& made = decision();
  if (made.strided && made.dot == dot && (x_stride != kItem || w_stride != kItem) && period <= kReplicaMaxPeriod &&
      x_stride / kItem <= kIntMax && w_stride / kItem <= kIntMax) {
    const std::intptr_t span = count + period - 1;
    std::vector<double> xs(static_cast<size_t>(span)), ws(static_cast<size_t>(period));
    for (std::intptr_t k = 0; k < span; ++k) xs[static_cast<size_t>(k)] = load(x + k * x_stride);
    for (std::intptr_t k = 0; k < period; ++k) ws[static_cast<size_t>(k)] = load(w + k * w_stride);
    strided_windows(xs.data(), ws.data(), period, count, out,
                    [&](std::intptr_t i) { call_dot(dot, x + i * x_stride, x_stride, w, w_stride, period, out + i); });
    return;
  }
#endif
  per_call_windows(dot, x, x_stride, w, w_stride, period, count, out);
}

void window_means(DotFunction dot, const char* x, std::intptr_t x_stride, std::intptr_t period, std::intptr_t count,
                  double* out) {
  // Short periods (the common case, and every small call) keep their weights on the stack.
  constexpr std::intptr_t kOnStack = 64;
  const double weight = 1.0 / static_cast<double>(period);
  if (period >= 0 && period <= kOnStack) {
    double weights[kOnStack];
    std::fill(weights, weights + period, weight);
    window_dots(dot, x, x_stride, reinterpret_cast<const char*>(weights), kItem, period, count, out);
    return;
  }
  std::vector<double> weights(static_cast<size_t>(period > 0 ? period : 0), weight);
  window_dots(dot, x, x_stride, reinterpret_cast<const char*>(weights.data()), kItem, period, count, out);
}


namespace {

#if CORVANE_WINDOW_DOT_X86
// Element k of four windows side by side.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d across(const double* const* x, std::intptr_t k) noexcept {
  return _mm256_set_pd(x[3][k], x[2][k], x[1][k], x[0][k]);
}

// The windows that across_group transposes first: four windows' elements k .. k + 3 become four
// vectors of one element each with two loads' worth of shuffles, where gathering them one element at
// a time takes four loads and three shuffles per vector.
constexpr std::intptr_t kTransposedUpTo = 64;

// Element k of windows x[4g .. 4g + 3] as xt[g * period + k], for every k below period.
template <int Vectors>
__attribute__((target("avx2,fma"))) void transpose_windows(const double* const* x, std::intptr_t period,
                                                           __m256d* xt) noexcept {
  for (int g = 0; g < Vectors; ++g) {
    const double* const* p = x + 4 * g;
    __m256d* to = xt + g * period;
    std::intptr_t k = 0;
    for (; k + 4 <= period; k += 4) {
      const __m256d r0 = _mm256_loadu_pd(p[0] + k), r1 = _mm256_loadu_pd(p[1] + k);
      const __m256d r2 = _mm256_loadu_pd(p[2] + k), r3 = _mm256_loadu_pd(p[3] + k);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      to[k] = _mm256_permute2f128_pd(t0, t2, 0x20);
      to[k + 1] = _mm256_permute2f128_pd(t1, t3, 0x20);
      to[k + 2] = _mm256_permute2f128_pd(t0, t2, 0x31);
      to[k + 3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
    for (; k < period; ++k) to[k] = across(p, k);
  }
}

// Windows x[0 .. 4 * Vectors) in lanes, each lane the scalar sequence of replica_one; true when
// any result is NaN. `element(g, k)` is element k of the four windows of vector g.
template <bool FusedTail, int Vectors, class Element>
__attribute__((target("avx2,fma"), always_inline)) inline bool across_lanes(const Element& element, const double* w,
                                                                            std::intptr_t period, double* out) noexcept {
  const std::intptr_t blocks = period / 16;
  const std::intptr_t body = blocks * 16;
  __m256d d[Vectors];
  if (blocks > 0) {
    for (int g = 0; g < Vectors; ++g) {
      __m256d a[16];
      for (int m = 0; m < 16; ++m) a[m] = _mm256_setzero_pd();
      for (std::intptr_t b = 0; b < blocks; ++b) {
        for (int m = 0; m < 16; ++m) {
          const std::intptr_t k = 16 * b + m;
          a[m] = _mm256_fmadd_pd(element(g, k), _mm256_broadcast_sd(w + k), a[m]);
        }
      }
      const __m256d even = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a[0], a[2]), _mm256_add_pd(a[4], a[6])),
                                         _mm256_add_pd(_mm256_add_pd(a[8], a[10]), _mm256_add_pd(a[12], a[14])));
      const __m256d odd = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a[1], a[3]), _mm256_add_pd(a[5], a[7])),
                                        _mm256_add_pd(_mm256_add_pd(a[9], a[11]), _mm256_add_pd(a[13], a[15])));
      d[g] = _mm256_add_pd(even, odd);
    }
  } else {
    for (int g = 0; g < Vectors; ++g) d[g] = _mm256_setzero_pd();
  }
  for (std::intptr_t k = body; k < period; ++k) {
    const __m256d wv = _mm256_broadcast_sd(w + k);
    for (int g = 0; g < Vectors; ++g) d[g] = tail_step<FusedTail>(d[g], element(g, k), wv);
  }
  __m256d nan = _mm256_setzero_pd();
  for (int g = 0; g < Vectors; ++g) {
    const __m256d v = _mm256_add_pd(_mm256_setzero_pd(), d[g]);
    _mm256_storeu_pd(out + 4 * g, v);
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
  }
  return _mm256_movemask_pd(nan) != 0;
}

struct TransposedElements {
  const __m256d* xt;
  std::intptr_t period;
  __attribute__((target("avx2,fma"), always_inline)) __m256d operator()(int g, std::intptr_t k) const noexcept {
    return xt[g * period + k];
  }
};
struct GatheredElements {
  const double* const* x;
  __attribute__((target("avx2,fma"), always_inline)) __m256d operator()(int g, std::intptr_t k) const noexcept {
    return across(x + 4 * g, k);
  }
};

template <bool FusedTail, int Vectors>
__attribute__((target("avx2,fma"))) bool across_group(const double* const* x, const double* w, std::intptr_t period,
                                                      double* out) noexcept {
  if (period <= kTransposedUpTo) {
    __m256d xt[Vectors * kTransposedUpTo];
    transpose_windows<Vectors>(x, period, xt);
    return across_lanes<FusedTail, Vectors>(TransposedElements{xt, period}, w, period, out);
  }
  return across_lanes<FusedTail, Vectors>(GatheredElements{x}, w, period, out);
}

template <bool FusedTail>
void across_windows(DotFunction dot, const double* const* windows, const double* w, std::intptr_t period,
                    std::intptr_t count, double* out) noexcept {
  // Four vectors in flight hide the latency of the tail's chain of adds.
  constexpr std::intptr_t kGroup = 16;
  std::intptr_t l = 0;
  auto redo = [&](std::intptr_t from, std::intptr_t to) {
    for (std::intptr_t k = from; k < to; ++k) {
      if (std::isnan(out[k])) call_dot(dot, reinterpret_cast<const char*>(windows[k]), kItem,
                                       reinterpret_cast<const char*>(w), kItem, period, out + k);
    }
  };
  for (; l + kGroup <= count; l += kGroup) {
    if (across_group<FusedTail, kGroup / 4>(windows + l, w, period, out + l)) [[unlikely]] redo(l, l + kGroup);
  }
  for (; l + 4 <= count; l += 4) {
    if (across_group<FusedTail, 1>(windows + l, w, period, out + l)) [[unlikely]] redo(l, l + 4);
  }
  for (; l < count; ++l) {
    out[l] = replica_one<FusedTail>(windows[l], w, period);
    if (std::isnan(out[l])) [[unlikely]] redo(l, l + 1);
  }
}
#endif

}  // namespace

void dots_across(DotFunction dot, const double* const* windows, const double* w, std::intptr_t period,
                 std::intptr_t count, double* out) noexcept {
  if (count <= 0) return;
  if (period == 1) {  // np.dot of one element each is a plain product, not a BLAS call
    for (std::intptr_t l = 0; l < count; ++l) out[l] = windows[l][0] * w[0];
    return;
  }
#if CORVANE_WINDOW_DOT_X86
  const DotOrder order = dot_order(dot);
  if (order != DotOrder::per_call && period >= 2 && period <= kReplicaMaxPeriod) {
    const bool fused = order == DotOrder::haswell_fused_tail || order == DotOrder::skylakex_fused_tail;
    const bool skylakex = order == DotOrder::skylakex || order == DotOrder::skylakex_fused_tail;
    if (skylakex && period >= 16) {
      // Windows of a block or more in the SkylakeX order, kSkxLanes at a time.
      const auto redo = [&](std::intptr_t from, std::intptr_t to) {
        for (std::intptr_t k = from; k < to; ++k) {
          if (std::isnan(out[k])) call_dot(dot, reinterpret_cast<const char*>(windows[k]), kItem,
                                           reinterpret_cast<const char*>(w), kItem, period, out + k);
        }
      };
      std::intptr_t l = 0;
      for (; l + kSkxLanes <= count; l += kSkxLanes) {
        const bool nan = fused ? skx_group<true>(SkxAcross{windows + l}, w, period, out + l)
                               : skx_group<false>(SkxAcross{windows + l}, w, period, out + l);
        if (nan) [[unlikely]] redo(l, l + kSkxLanes);
      }
      for (; l < count; ++l) {
        out[l] = fused ? skx_replica_one<true>(windows[l], w, period) : skx_replica_one<false>(windows[l], w, period);
        redo(l, l + 1);
      }
    } else if (fused) {  // shorter windows are all tail, the same under both kernels
      across_windows<true>(dot, windows, w, period, count, out);
    } else {
      across_windows<false>(dot, windows, w, period, count, out);
    }
    return;
  }
#endif
  for (std::intptr_t l = 0; l < count; ++l) {
    call_dot(dot, reinterpret_cast<const char*>(windows[l]), kItem, reinterpret_cast<const char*>(w), kItem, period,
             out + l);
  }
}
}  // namespace corvane::kernels

// For tests only, outside the module's namespace: the order the first call chose, or -1 before it.
extern "C" __attribute__((visibility("default"))) int corvane_window_dot_order(void) {
  auto& d = corvane::kernels::decision();
  return d.dot ? static_cast<int>(d.order) : -1;
}
