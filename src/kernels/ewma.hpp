// The exponential family: the ewma step, ema2's smoothing factor, and tema3's three chained passes
// with their combination. Each recurrence is a state and a step, so a loop over one series, a loop
// over several series side by side and a one-bar update all run the same arithmetic.
#pragma once

#include "kernels/fp.hpp"

namespace corvane::kernels {

// One ewma step: double arithmetic on float32 values, rounded once to float32.
inline float ewma_step(float previous, float value, double keep, double alpha) noexcept {
  const double carried = fp::mul(static_cast<double>(previous), keep);
  const double added = fp::mul(static_cast<double>(value), alpha);
  return static_cast<float>(fp::add(carried, added));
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

  float step(EwmaState& s, float x) const noexcept {
    s.value = s.started ? ewma_step(s.value, x, keep, alpha) : x;
    s.started = true;
    return s.value;
  }
};

// 3 * (e1 - e2) + e3 with one float32 rounding per operation, as NumPy's float32 loops give it
// (the int 3 on the left of the product).
inline float tema3_combine(float e1, float e2, float e3) noexcept {
  const float d = fp::sub(e1, e2);
  const float p = 3.0f * d;  // 3 is never NaN: the only NaN is d's, in either order
  return fp::add(p, e3);
}

// tema3's three chained ewma passes: e2 smooths e1, e3 smooths e2.
struct Tema3State {
  EwmaState e1, e2, e3;
};

struct Tema3 {
  Ewma ewma;
  explicit Tema3(double length) noexcept : ewma(ema2_alpha(length)) {}

  struct Passes {
    float e1, e2, e3;
  };
  Passes passes(Tema3State& s, float x) const noexcept {
    const float e1 = ewma.step(s.e1, x);
    const float e2 = ewma.step(s.e2, e1);
    const float e3 = ewma.step(s.e3, e2);
    return {e1, e2, e3};
  }
  float step(Tema3State& s, float x) const noexcept {
    const Passes p = passes(s, x);
    return tema3_combine(p.e1, p.e2, p.e3);
  }
};

}  // namespace corvane::kernels
