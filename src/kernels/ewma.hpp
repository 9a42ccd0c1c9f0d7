// The exponential family: the ewma step, ema2's smoothing factor, and tema3's three chained passes
// with their combination. Each recurrence is a state and a step, so a loop over one series, a loop
// over several series side by side and a one-bar update all run the same arithmetic.
#pragma once

#include "kernels/fp.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace corvane::kernels {

// One ewma step: double arithmetic on float32 values, rounded once to float32. `previous` may be
// kept widened to double (exactly, being a float32 value) by a caller that carries it so.
template <class Ops = fp::Branch>
inline float ewma_step(double previous, float value, double keep, double alpha) noexcept {
  const double carried = Ops::mul(previous, keep);
  const double added = Ops::mul(static_cast<double>(value), alpha);
  return static_cast<float>(Ops::add(carried, added));
}
template <class Ops = fp::Branch>
inline float ewma_step(float previous, float value, double keep, double alpha) noexcept {
  return ewma_step<Ops>(static_cast<double>(previous), value, keep, alpha);
}

// ema2's factor 2 / (L + 1) with L = length when length > 1, else 1 (a NaN length counts as 1).
inline double ema2_alpha(double length) noexcept {
  const double clamped = length > 1.0 ? length : 1.0;
  return 2.0 / (clamped + 1.0);
}

// An ewma in progress. The first value is taken as it is (its bits included); each later one steps.
struct EwmaState {
  float value = 0.0f;
  bool started = false;
};

struct Ewma {
  double alpha;
  double keep;
  explicit Ewma(double alpha_) noexcept : alpha(alpha_), keep(1.0 - alpha_) {}

  template <class Ops = fp::Branch>
  float step(EwmaState& s, float x) const noexcept {
    if (s.started) [[likely]] {
      s.value = ewma_step<Ops>(s.value, x, keep, alpha);
    } else {
      s.value = x;
      s.started = true;
    }
    return s.value;
  }
};

// 3 * (e1 - e2) + e3 with one float32 rounding per operation, as NumPy's float32 loops give it
// (the int 3 on the left of the product).
template <class Ops = fp::Branch>
inline float tema3_combine(float e1, float e2, float e3) noexcept {
  const float d = Ops::sub(e1, e2);
  const float p = 3.0f * d;  // 3 is never NaN: the only NaN is d's, in either order
  return Ops::add(p, e3);
}

// tema3_combine where the module leaves the combination to NumPy's whole-array operations and two
// different NaNs meet: whether NumPy's subtract and add keep the first operand's NaN can depend on
// the position in the array (its vector loop and its tail differ), so the caller says, per bar. Only
// an infinite length (alpha 0) on a series starting at +-inf gets there: e2 and e3 are inf * 0, the
// default NaN, from bar 1 on, while a NaN bar gives e1 its own.
inline float tema3_combine_as(float e1, float e2, float e3, bool subtract_keeps_first, bool add_keeps_first) noexcept {
  const float d = std::isnan(e1) && std::isnan(e2) && !subtract_keeps_first ? fp::quiet(e2) : fp::sub(e1, e2);
  const float p = 3.0f * d;
  return std::isnan(p) && std::isnan(e3) && !add_keeps_first ? fp::quiet(e3) : fp::add(p, e3);
}

// tema3's three chained ewma passes over `Lanes` series side by side, one bar: e2 smooths e1 and
// e3 smooths e2, each lane's three values stepping to its new value x[l]. Every tema3 runs this:
// one series (Lanes 1), several as independent latency chains, or SIMD lanes (Ops fp::Select, or
// fp::Plain for a block without NaN).
template <int Lanes, class Ops = fp::Branch>
inline void tema3_passes(float* __restrict e1, float* __restrict e2, float* __restrict e3,
                         const float* __restrict x, double keep, double alpha) noexcept {
  for (int l = 0; l < Lanes; ++l) {
    e1[l] = ewma_step<Ops>(e1[l], x[l], keep, alpha);
    e2[l] = ewma_step<Ops>(e2[l], e1[l], keep, alpha);
    e3[l] = ewma_step<Ops>(e3[l], e2[l], keep, alpha);
  }
}

// The passes and their combination, y[l] = tema3 of lane l at this bar. The first bar starts all
// three passes at x (tema3_start).
template <int Lanes, class Ops = fp::Branch>
inline void tema3_step(float* __restrict e1, float* __restrict e2, float* __restrict e3, const float* __restrict x,
                       float* __restrict y, double keep, double alpha) noexcept {
  tema3_passes<Lanes, Ops>(e1, e2, e3, x, keep, alpha);
  for (int l = 0; l < Lanes; ++l) y[l] = tema3_combine<Ops>(e1[l], e2[l], e3[l]);
}
template <int Lanes, class Ops = fp::Branch>
inline void tema3_start(float* __restrict e1, float* __restrict e2, float* __restrict e3, const float* __restrict x,
                        float* __restrict y) noexcept {
  for (int l = 0; l < Lanes; ++l) {
    e1[l] = e2[l] = e3[l] = x[l];
    y[l] = tema3_combine<Ops>(e1[l], e2[l], e3[l]);
  }
}

// One tema3 in progress, as the stream keeps it.
struct Tema3State {
  EwmaState e1, e2, e3;
};

struct Tema3 {
  Ewma ewma;
  explicit Tema3(double length) noexcept : ewma(ema2_alpha(length)) {}

  // The three passes alone, for a caller that combines them itself (tema3_combine_as).
  struct Passes {
    float e1, e2, e3;
  };
  Passes passes(Tema3State& s, float x) const noexcept {
    if (s.e1.started) [[likely]] {
      tema3_passes<1>(&s.e1.value, &s.e2.value, &s.e3.value, &x, ewma.keep, ewma.alpha);
    } else {
      s.e1.value = s.e2.value = s.e3.value = x;
      s.e1.started = s.e2.started = s.e3.started = true;
    }
    return {s.e1.value, s.e2.value, s.e3.value};
  }
  // Whether two different NaNs can meet in the combination (see tema3_combine_as).
  bool nans_may_differ(float first) const noexcept { return ewma.alpha == 0.0 && std::isinf(first); }

  // The three passes start together, at the first value, so one flag decides for all three.
  template <class Ops = fp::Branch>
  float step(Tema3State& s, float x) const noexcept {
    float y;
    if (s.e1.started) [[likely]] {
      tema3_step<1, Ops>(&s.e1.value, &s.e2.value, &s.e3.value, &x, &y, ewma.keep, ewma.alpha);
    } else {
      tema3_start<1, Ops>(&s.e1.value, &s.e2.value, &s.e3.value, &x, &y);
      s.e1.started = s.e2.started = s.e3.started = true;
    }
    return y;
  }
};

// How tema3_blocks ended: every bar written; or two different NaNs met in the combination, where
// NumPy's whole-array operations keep whichever their loop keeps, so the caller leaves the series
// to them. `ruled` tells whether a NaN input was met (the rule then ran from its block on).
struct Tema3Blocks {
  bool whole;
  bool ruled;
};

// tema3 of one series in blocks of plain arithmetic. A block without a NaN input needs no NaN rule:
// every NaN its arithmetic makes is the default NaN, which each order gives alike (fp::Plain). The
// first block holding a NaN input is redone from its start with the rule (fp::Branch, the bits of
// the three ewma passes), and so is the rest of the series: once e1 is NaN it stays NaN.
template <class In, class Out>
inline Tema3Blocks tema3_blocks(int64_t n, double alpha, const In& in, const Out& out) noexcept {
  if (n < 1) return {true, false};
  constexpr int64_t kBlock = 512;
  const double keep = 1.0 - alpha;
  float e1, e2, e3, y;
  float x = in(0);
  int64_t ruled_from = n;
  tema3_start<1>(&e1, &e2, &e3, &x, &y);
  if (std::isnan(x)) {
    ruled_from = 1;
  } else {
    out(0, y);
    for (int64_t b = 1; b < n; b += kBlock) {
      const int64_t end = b + kBlock < n ? b + kBlock : n;
      const float s1 = e1, s2 = e2, s3 = e3;
      bool nan = false;
      for (int64_t i = b; i < end; ++i) {
        x = in(i);
        nan |= std::isnan(x);
        tema3_step<1, fp::Plain>(&e1, &e2, &e3, &x, &y, keep, alpha);
        out(i, y);
      }
      if (nan) [[unlikely]] {
        e1 = s1, e2 = s2, e3 = s3;
        ruled_from = b;
        break;
      }
    }
    if (ruled_from == n) return {true, false};
  }
  auto differ = [](float a, float b) {
    return std::isnan(a) && std::isnan(b) && std::bit_cast<uint32_t>(fp::quiet(a)) != std::bit_cast<uint32_t>(fp::quiet(b));
  };
  if (std::isnan(in(0))) out(0, y);
  for (int64_t i = ruled_from; i < n; ++i) {
    x = in(i);
    tema3_passes<1>(&e1, &e2, &e3, &x, keep, alpha);
    const float d = fp::Branch::sub(e1, e2);
    if (differ(e1, e2) || differ(3.0f * d, e3)) return {false, true};
    out(i, tema3_combine(e1, e2, e3));
  }
  return {true, true};
}

// tema3 of `Lanes` series of n values side by side, as many independent latency chains: in(lane, i)
// reads a value, out(lane, i, v) takes a result. Stops before the first bar with a NaN input and
// returns false: the caller then leaves such a series to the three passes and NumPy's combination.
template <int Lanes, class In, class Out>
inline bool tema3_sweep(int64_t n, double alpha, const In& in, const Out& out) noexcept {
  if (n < 1) return true;
  const double keep = 1.0 - alpha;
  float e1[Lanes], e2[Lanes], e3[Lanes], x[Lanes], y[Lanes];
  bool nan = false;
  for (int l = 0; l < Lanes; ++l) {
    x[l] = in(l, 0);
    nan |= std::isnan(x[l]);
  }
  if (nan) return false;
  tema3_start<Lanes>(e1, e2, e3, x, y);
  for (int l = 0; l < Lanes; ++l) out(l, 0, y[l]);
  for (int64_t i = 1; i < n; ++i) {
    for (int l = 0; l < Lanes; ++l) {
      x[l] = in(l, i);
      nan |= std::isnan(x[l]);
    }
    if (nan) return false;
    tema3_step<Lanes>(e1, e2, e3, x, y, keep, alpha);
    for (int l = 0; l < Lanes; ++l) out(l, i, y[l]);
  }
  return true;
}

}  // namespace corvane::kernels
