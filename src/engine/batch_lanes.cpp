#include "engine/batch_lanes.hpp"

#include "kernels/ewma.hpp"
#include "frame/arrays.hpp"
#include "kernels/fp.hpp"
#include "kernels/halftrend.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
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

// Bars t0 .. t0 + tn - 1 of kLanes float32 rows into x[t][lane] (bars-major), by tiles where every
// row is contiguous.
template <bool Avx2>
inline void load_block(const Row* const* rows, bool tiles, int64_t t0, int64_t tn, float (*x)[kLanes]) noexcept {
  constexpr int64_t v = Avx2 ? 8 : 4;
  const int64_t tiled = tiles ? tn - tn % v : 0;
  for (uint32_t g = 0; g < kLanes; g += v) {
    for (int64_t t = 0; t < tiled; t += v) {
      const float* src[v];
      float* dst[v];
      for (int64_t i = 0; i < v; ++i) {
        src[i] = reinterpret_cast<const float*>(rows[g + i]->data) + t0 + t;
        dst[i] = &x[t + i][g];
      }
      transpose<Avx2>(src, dst);
    }
  }
  for (uint32_t l = 0; l < kLanes; ++l) {
    const Row& r = *rows[l];
    const char* p = r.data + t0 * r.stride;
    for (int64_t t = tiled; t < tn; ++t) std::memcpy(&x[t][l], p + t * r.stride, sizeof(float));
  }
}

// The inverse: y[t][lane] into bars t0 .. t0 + tn - 1 of the rows.
template <bool Avx2>
inline void store_block(const float (*y)[kLanes], bool tiles, int64_t t0, int64_t tn, const Row* const* rows) noexcept {
  constexpr int64_t v = Avx2 ? 8 : 4;
  const int64_t tiled = tiles ? tn - tn % v : 0;
  for (uint32_t g = 0; g < kLanes; g += v) {
    for (int64_t t = 0; t < tiled; t += v) {
      const float* src[v];
      float* dst[v];
      for (int64_t i = 0; i < v; ++i) {
        src[i] = &y[t + i][g];
        dst[i] = reinterpret_cast<float*>(rows[g + i]->data) + t0 + t;
      }
      transpose<Avx2>(src, dst);
    }
  }
  for (uint32_t l = 0; l < kLanes; ++l) {
    const Row& r = *rows[l];
    char* p = r.data + t0 * r.stride;
    for (int64_t t = tiled; t < tn; ++t) std::memcpy(p + t * r.stride, &y[t][l], sizeof(float));
  }
}

// Runs `lanes` (first(x, y) at bar 0, next(x, y) at each later bar) over kLanes float32 series.
template <bool Avx2, class Lanes>
inline void run_lanes(const Row* const* in, const Row* const* out, int64_t length, Lanes& lanes) {
  alignas(64) float x[kBlock][kLanes];
  alignas(64) float y[kBlock][kLanes];
  const bool tiles = contiguous(in) && contiguous(out);
  for (int64_t t0 = 0; t0 < length; t0 += kBlock) {
    const int64_t tn = std::min(kBlock, length - t0);
    load_block<Avx2>(in, tiles, t0, tn, x);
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
    store_block<Avx2>(y, tiles, t0, tn, out);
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

// A block of one row's flags (0 or 1) into its integers.
inline void store_flags(const int32_t* flags, const Row& row, bool wide, int64_t t0, int64_t tn) noexcept {
  char* p = row.data + t0 * row.stride;
  if (wide && row.stride == 8) {
    for (int64_t t = 0; t < tn; ++t) {
      const int64_t v = flags[t];
      std::memcpy(p + t * 8, &v, 8);
    }
  } else {
    for (int64_t t = 0; t < tn; ++t) write_flag(p + t * row.stride, wide, flags[t] != 0);
  }
}

// halftrend of a group: per block of bars, the highs and lows smoothed by tema3 in lanes, the
// window extremes across lanes, then the bar step (kernels/halftrend.hpp) across lanes. The blocks
// of highs and lows keep the last kLaneWindowsUpTo - 1 bars of the block before in front of them,
// so a window reads one array; before bar 0 they hold -inf (highs) and +inf (lows), which no
// window's extreme can be unless its bars are that infinity too (the same bits).
template <bool Avx2>
inline uint32_t halftrend_body(const HalftrendLaneRows& rows, int64_t length, int32_t amplitude,
                               float channel_deviation) {
  constexpr int64_t halo = kLaneWindowsUpTo - 1;
  // The blocks (54 KB) on the heap: a caller's thread may have a small stack.
  struct Blocks {
    alignas(64) float high[halo + kBlock][kLanes];
    alignas(64) float low[halo + kBlock][kLanes];
    alignas(64) float close[kBlock][kLanes], tr[kBlock][kLanes];
    alignas(64) float highma[kBlock][kLanes], lowma[kBlock][kLanes];
    alignas(64) float line[kBlock][kLanes], atr_high[kBlock][kLanes], atr_low[kBlock][kLanes];
    alignas(64) float arrow_up[kBlock][kLanes], arrow_down[kBlock][kLanes];
    alignas(64) int32_t buy[kLanes][kBlock], sell[kLanes][kBlock];  // lane-major: each row's flags in one run
  };
  const std::unique_ptr<Blocks> blocks = std::make_unique_for_overwrite<Blocks>();
  auto& [high, low, close, tr, highma, lowma, line, atr_high, atr_low, arrow_up, arrow_down, buy, sell] = *blocks;
  k::HalfTrendLanes<kLanes> state;
  k::HalfTrendBarLanes<kLanes> bar;
  k::HalfTrendOutLanes<kLanes> o;
  const double alpha = k::ema2_alpha(2.0 * amplitude);
  Tema3Lanes high_smoothing, low_smoothing;
  high_smoothing.alpha = low_smoothing.alpha = alpha;
  high_smoothing.keep = low_smoothing.keep = 1.0 - alpha;
  uint8_t bad[kLanes] = {};
  for (int64_t t = 0; t < halo; ++t) {
    for (uint32_t l = 0; l < kLanes; ++l) {
      high[t][l] = -std::numeric_limits<float>::infinity();
      low[t][l] = std::numeric_limits<float>::infinity();
    }
  }
  const bool in_tiles = contiguous(rows.high) && contiguous(rows.low) && contiguous(rows.close) && contiguous(rows.tr);
  const bool out_tiles = contiguous(rows.line) && contiguous(rows.atr_high) && contiguous(rows.atr_low) &&
                         contiguous(rows.arrow_up) && contiguous(rows.arrow_down);
  for (int64_t t0 = 0; t0 < length; t0 += kBlock) {
    const int64_t tn = std::min(kBlock, length - t0);
    load_block<Avx2>(rows.high, in_tiles, t0, tn, high + halo);
    load_block<Avx2>(rows.low, in_tiles, t0, tn, low + halo);
    load_block<Avx2>(rows.close, in_tiles, t0, tn, close);
    load_block<Avx2>(rows.tr, in_tiles, t0, tn, tr);

    // tema3 of the highs and lows in one loop (two independent chains to overlap), plainly and
    // again by the NaN rules where a NaN showed (as run_lanes).
    {
      float (*const x)[kLanes] = high + halo;
      float (*const y)[kLanes] = low + halo;
      int64_t t = 0;
      if (t0 == 0) {
        high_smoothing.first(x[0], highma[0]);
        low_smoothing.first(y[0], lowma[0]);
        t = 1;
      }
      const Tema3Lanes high_saved = high_smoothing, low_saved = low_smoothing;
      for (int64_t u = t; u < tn; ++u) {
        high_smoothing.template next<false>(x[u], highma[u]);
        low_smoothing.template next<false>(y[u], lowma[u]);
      }
      if (any_nan(x[0], highma[0], tn)) {
        high_smoothing = high_saved;
        for (int64_t u = t; u < tn; ++u) high_smoothing.template next<true>(x[u], highma[u]);
      }
      if (any_nan(y[0], lowma[0], tn)) {
        low_smoothing = low_saved;
        for (int64_t u = t; u < tn; ++u) low_smoothing.template next<true>(y[u], lowma[u]);
      }
    }

    for (int64_t t = 0; t < tn; ++t) {
      // The window extremes: with no NaN and a nonzero extreme the order of comparisons cannot
      // change its bits; otherwise the lane's series is left to NumPy.
      const float* newest_high = high[halo + t];
      const float* newest_low = low[halo + t];
      float high_price[kLanes], low_price[kLanes];
      for (uint32_t l = 0; l < kLanes; ++l) {
        high_price[l] = newest_high[l];
        low_price[l] = newest_low[l];
        bad[l] |= newest_high[l] != newest_high[l] || newest_low[l] != newest_low[l];
      }
      for (int32_t back = 1; back < amplitude; ++back) {
        const float* older_high = high[halo + t - back];
        const float* older_low = low[halo + t - back];
        for (uint32_t l = 0; l < kLanes; ++l) {
          high_price[l] = older_high[l] > high_price[l] ? older_high[l] : high_price[l];
          low_price[l] = older_low[l] < low_price[l] ? older_low[l] : low_price[l];
          bad[l] |= older_high[l] != older_high[l] || older_low[l] != older_low[l];
        }
      }
      for (uint32_t l = 0; l < kLanes; ++l) bad[l] |= high_price[l] == 0.0f || low_price[l] == 0.0f;

      for (uint32_t l = 0; l < kLanes; ++l) {
        bar.high[l] = newest_high[l];
        bar.low[l] = newest_low[l];
        bar.close[l] = close[t][l];
        bar.atr2[l] = k::halftrend_atr2<k::fp::Blend>(tr[t][l]);
        bar.dev[l] = k::halftrend_dev<k::fp::Blend>(channel_deviation, bar.atr2[l]);
        bar.highma[l] = highma[t][l];
        bar.lowma[l] = lowma[t][l];
        bar.high_price[l] = high_price[l];
        bar.low_price[l] = low_price[l];
      }
      if (t0 + t == 0) {
        for (uint32_t l = 0; l < kLanes; ++l) {
          k::HalfTrendState one;
          const k::HalfTrendBar b{bar.high[l],   bar.low[l],    bar.close[l],      bar.atr2[l],     bar.dev[l],
                                  bar.highma[l], bar.lowma[l], bar.high_price[l], bar.low_price[l]};
          const k::HalfTrendOut first = k::halftrend_first(one, b, tr[0][l]);
          state.trend[l] = one.trend;
          state.next_trend[l] = one.next_trend;
          state.max_low_price[l] = one.max_low_price;
          state.min_high_price[l] = one.min_high_price;
          state.up[l] = one.up;
          state.down[l] = one.down;
          state.high_price[l] = one.high_price;
          state.low_price[l] = one.low_price;
          state.high[l] = one.high;
          state.low[l] = one.low;
          o.line[l] = first.line;
          o.atr_high[l] = first.atr_high;
          o.atr_low[l] = first.atr_low;
          o.arrow_up[l] = first.arrow_up;
          o.arrow_down[l] = first.arrow_down;
          o.buy[l] = o.sell[l] = 0;
        }
      } else {
        k::halftrend_next_lanes<kLanes, k::fp::Blend, k::fp::Masks>(state, bar, o);
      }
      for (uint32_t l = 0; l < kLanes; ++l) {
        line[t][l] = o.line[l];
        atr_high[t][l] = o.atr_high[l];
        atr_low[t][l] = o.atr_low[l];
        arrow_up[t][l] = o.arrow_up[l];
        arrow_down[t][l] = o.arrow_down[l];
        buy[l][t] = o.buy[l];
        sell[l][t] = o.sell[l];
      }
    }
    if (t0 == 0) {
      for (uint32_t l = 0; l < kLanes; ++l) buy[l][0] = 0;  // set from the last bar's trend below
    }

    store_block<Avx2>(line, out_tiles, t0, tn, rows.line);
    store_block<Avx2>(atr_high, out_tiles, t0, tn, rows.atr_high);
    store_block<Avx2>(atr_low, out_tiles, t0, tn, rows.atr_low);
    store_block<Avx2>(arrow_up, out_tiles, t0, tn, rows.arrow_up);
    store_block<Avx2>(arrow_down, out_tiles, t0, tn, rows.arrow_down);
    const bool wide = rows.flag_size == 8;
    for (uint32_t l = 0; l < kLanes; ++l) {
      store_flags(buy[l], *rows.buy[l], wide, t0, tn);
      store_flags(sell[l], *rows.sell[l], wide, t0, tn);
    }
    // The last bars of this block become the front of the next.
    if (t0 + tn < length) {
      std::memcpy(high, high + tn, sizeof(float) * kLanes * halo);
      std::memcpy(low, low + tn, sizeof(float) * kLanes * halo);
    }
  }
  uint32_t inexact = 0;
  for (uint32_t l = 0; l < kLanes; ++l) inexact |= static_cast<uint32_t>(bad[l] != 0) << l;
  if (length >= 1) {
    const bool wide = rows.flag_size == 8;
    for (uint32_t l = 0; l < kLanes; ++l) write_flag(rows.buy[l]->data, wide, state.trend[l] == 1);  // np.roll wraps
  }
  return inexact;
}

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

CORVANE_BASELINE uint32_t halftrend_lanes_base(const HalftrendLaneRows& rows, int64_t length, int32_t amplitude,
                                               float channel_deviation) {
  return halftrend_body<false>(rows, length, amplitude, channel_deviation);
}
#if CORVANE_HAS_AVX2_PATH
CORVANE_AVX2 uint32_t halftrend_lanes_avx2(const HalftrendLaneRows& rows, int64_t length, int32_t amplitude,
                                           float channel_deviation) {
  return halftrend_body<true>(rows, length, amplitude, channel_deviation);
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

uint32_t halftrend_lanes(const HalftrendLaneRows& rows, int64_t length, int32_t amplitude, float channel_deviation) {
#if CORVANE_HAS_AVX2_PATH
  if (use_avx2()) return halftrend_lanes_avx2(rows, length, amplitude, channel_deviation);
#endif
  return halftrend_lanes_base(rows, length, amplitude, channel_deviation);
}

}  // namespace corvane::engine::batch
