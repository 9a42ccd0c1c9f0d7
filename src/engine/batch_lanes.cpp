#include "engine/batch_lanes.hpp"

#include "kernels/ewma.hpp"
#include "kernels/fp.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane::engine::batch {

namespace k = corvane::kernels;

// SIMD lanes. A group of kLanes equally long series is read in blocks of bars into a bars-major
// buffer, so that each step is one fixed-count loop over the lanes, which the compiler vectorises.
// Each lane runs the kernels' own steps (kernels/ewma.hpp).

namespace {

constexpr int64_t kBlock = 64;

#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_AVX2 __attribute__((target("avx2"), flatten))
#define CORVANE_HAS_AVX2_PATH 1
#else
#define CORVANE_HAS_AVX2_PATH 0
#endif
#define CORVANE_BASELINE __attribute__((flatten))

// Tiles of V series x V bars move between the series' rows and the bars-major buffer by SIMD
// transposes: bits only, no arithmetic. src[i] points at V floats; column j goes to dst[j].
#if CORVANE_HAS_AVX2_PATH
__attribute__((target("avx2"))) inline void transpose8(const float* const* src, float* const* dst) {
  const __m256 r0 = _mm256_loadu_ps(src[0]), r1 = _mm256_loadu_ps(src[1]), r2 = _mm256_loadu_ps(src[2]),
               r3 = _mm256_loadu_ps(src[3]), r4 = _mm256_loadu_ps(src[4]), r5 = _mm256_loadu_ps(src[5]),
               r6 = _mm256_loadu_ps(src[6]), r7 = _mm256_loadu_ps(src[7]);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
               t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
               t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE),
               s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE),
               s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE),
               s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(dst[0], _mm256_permute2f128_ps(s0, s4, 0x20));
  _mm256_storeu_ps(dst[1], _mm256_permute2f128_ps(s1, s5, 0x20));
  _mm256_storeu_ps(dst[2], _mm256_permute2f128_ps(s2, s6, 0x20));
  _mm256_storeu_ps(dst[3], _mm256_permute2f128_ps(s3, s7, 0x20));
  _mm256_storeu_ps(dst[4], _mm256_permute2f128_ps(s0, s4, 0x31));
  _mm256_storeu_ps(dst[5], _mm256_permute2f128_ps(s1, s5, 0x31));
  _mm256_storeu_ps(dst[6], _mm256_permute2f128_ps(s2, s6, 0x31));
  _mm256_storeu_ps(dst[7], _mm256_permute2f128_ps(s3, s7, 0x31));
}
inline void transpose4(const float* const* src, float* const* dst) {
  __m128 r0 = _mm_loadu_ps(src[0]), r1 = _mm_loadu_ps(src[1]), r2 = _mm_loadu_ps(src[2]), r3 = _mm_loadu_ps(src[3]);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst[0], r0);
  _mm_storeu_ps(dst[1], r1);
  _mm_storeu_ps(dst[2], r2);
  _mm_storeu_ps(dst[3], r3);
}
#endif

template <bool Avx2>
inline void transpose(const float* const* src, float* const* dst) {
#if CORVANE_HAS_AVX2_PATH
  if constexpr (Avx2) {
    transpose8(src, dst);
  } else {
    transpose4(src, dst);
  }
#else
  constexpr int v = Avx2 ? 8 : 4;
  for (int i = 0; i < v; ++i)
    for (int j = 0; j < v; ++j) dst[j][i] = src[i][j];
#endif
}

bool contiguous(const Row* const* rows) noexcept {
  for (uint32_t l = 0; l < kLanes; ++l) {
    if (rows[l]->stride != static_cast<int64_t>(sizeof(float))) return false;
  }
  return true;
}

// On the bits (an integer maximum vectorises; a float comparison may trap, so the compiler keeps it
// scalar).
inline bool any_nan(const float* x, const float* y, int64_t bars) noexcept {
  uint32_t largest = 0;
  for (int64_t i = 0; i < bars * kLanes; ++i) {
    const uint32_t a = std::bit_cast<uint32_t>(x[i]) & 0x7FFFFFFFu, b = std::bit_cast<uint32_t>(y[i]) & 0x7FFFFFFFu;
    largest = std::max(largest, std::max(a, b));
  }
  return largest > 0x7F800000u;
}

// Runs `lanes` (first(x, y) at bar 0, next(x, y) at each later bar) over kLanes float32 series.
template <bool Avx2, class Lanes>
inline void run_lanes(const Row* const* in, const Row* const* out, int64_t length, Lanes& lanes) {
  constexpr int64_t v = Avx2 ? 8 : 4;
  alignas(64) float x[kBlock][kLanes];
  alignas(64) float y[kBlock][kLanes];
  const bool tiles = contiguous(in) && contiguous(out);
  for (int64_t t0 = 0; t0 < length; t0 += kBlock) {
    const int64_t tn = std::min(kBlock, length - t0);
    const int64_t tiled = tiles ? tn - tn % v : 0;
    for (uint32_t g = 0; g < kLanes; g += v) {
      for (int64_t t = 0; t < tiled; t += v) {
        const float* src[v];
        float* dst[v];
        for (int64_t i = 0; i < v; ++i) {
          src[i] = reinterpret_cast<const float*>(in[g + i]->data) + t0 + t;
          dst[i] = &x[t + i][g];
        }
        transpose<Avx2>(src, dst);
      }
    }
    for (uint32_t l = 0; l < kLanes; ++l) {
      const Row& r = *in[l];
      const char* p = r.data + t0 * r.stride;
      for (int64_t t = tiled; t < tn; ++t) std::memcpy(&x[t][l], p + t * r.stride, sizeof(float));
    }
    int64_t t = 0;
    if (t0 == 0) {
      lanes.first(x[0], y[0]);
      t = 1;
    }
    // While no operand is NaN, the NaN rules cannot show: the plain operations give the same bits
    // in either operand order, and a NaN the arithmetic makes is the default NaN. So a block runs
    // plainly first and again by the rules only if a NaN entered or came out of it (every NaN
    // reaches the outputs).
    const Lanes saved = lanes;
    const int64_t t_start = t;
    for (; t < tn; ++t) lanes.template next<false>(x[t], y[t]);
    if (any_nan(x[0], y[0], tn)) {
      lanes = saved;
      for (t = t_start; t < tn; ++t) lanes.template next<true>(x[t], y[t]);
    }
    for (uint32_t g = 0; g < kLanes; g += v) {
      for (int64_t t1 = 0; t1 < tiled; t1 += v) {
        const float* src[v];
        float* dst[v];
        for (int64_t i = 0; i < v; ++i) {
          src[i] = &y[t1 + i][g];
          dst[i] = reinterpret_cast<float*>(out[g + i]->data) + t0 + t1;
        }
        transpose<Avx2>(src, dst);
      }
    }
    for (uint32_t l = 0; l < kLanes; ++l) {
      const Row& r = *out[l];
      char* p = r.data + t0 * r.stride;
      for (int64_t t1 = tiled; t1 < tn; ++t1) std::memcpy(p + t1 * r.stride, &y[t1][l], sizeof(float));
    }
  }
}

// Each lane runs the kernels' own step with the NaN rule as Ops: fp::Plain while a block holds no
// NaN, fp::Select (the rule without lane branches) otherwise.
template <bool Rules>
using LaneOps = std::conditional_t<Rules, k::fp::Select, k::fp::Plain>;

// The state is kept widened to double: it is a float32 value, so the widening is exact and changes
// no bit of a result, but the chain from one bar to the next no longer goes through the lane
// shuffles of float registers. tema3 measured no faster so.
struct EwmaLanes {
  double keep, alpha;
  double previous[kLanes];
  void first(const float* x, float* y) noexcept {
    for (uint32_t l = 0; l < kLanes; ++l) {
      previous[l] = static_cast<double>(x[l]);
      y[l] = x[l];  // bits as they are
    }
  }
  template <bool Rules>
  void next(const float* x, float* y) noexcept {
    for (uint32_t l = 0; l < kLanes; ++l) {
      const float value = k::ewma_step<LaneOps<Rules>>(previous[l], x[l], keep, alpha);
      previous[l] = static_cast<double>(value);
      y[l] = value;
    }
  }
};

struct Tema3Lanes {
  double keep, alpha;
  float e1[kLanes], e2[kLanes], e3[kLanes];
  void first(const float* x, float* y) noexcept { k::tema3_start<kLanes, k::fp::Select>(e1, e2, e3, x, y); }
  template <bool Rules>
  void next(const float* x, float* y) noexcept {
    k::tema3_step<kLanes, LaneOps<Rules>>(e1, e2, e3, x, y, keep, alpha);
  }
};

template <class Lanes, bool Avx2>
inline void lanes_body(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  Lanes lanes;
  lanes.alpha = alpha;
  lanes.keep = 1.0 - alpha;
  run_lanes<Avx2>(in, out, length, lanes);
}

CORVANE_BASELINE void ewma_lanes_base(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  lanes_body<EwmaLanes, false>(in, out, length, alpha);
}
CORVANE_BASELINE void tema3_lanes_base(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  lanes_body<Tema3Lanes, false>(in, out, length, alpha);
}
#if CORVANE_HAS_AVX2_PATH
CORVANE_AVX2 void ewma_lanes_avx2(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  lanes_body<EwmaLanes, true>(in, out, length, alpha);
}
CORVANE_AVX2 void tema3_lanes_avx2(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  lanes_body<Tema3Lanes, true>(in, out, length, alpha);
}
#endif

}  // namespace

void ewma_lanes(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
#if CORVANE_HAS_AVX2_PATH
  if (use_avx2()) return ewma_lanes_avx2(in, out, length, alpha);
#endif
  ewma_lanes_base(in, out, length, alpha);
}
void tema3_lanes(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
#if CORVANE_HAS_AVX2_PATH
  if (use_avx2()) return tema3_lanes_avx2(in, out, length, alpha);
#endif
  tema3_lanes_base(in, out, length, alpha);
}

}  // namespace corvane::engine::batch
