// TA-Lib's EMA: seeded with the mean of its first `period` inputs, then ema = (x - ema) * k + ema
// with k = 2 / (period + 1). The caller says which bars seed it (MACD's fast EMA is seeded late).
#pragma once

#include "kernels/fp.hpp"

#include <cstdint>

namespace corvane::kernels {

struct SeededEma {
  struct State {
    double sum = 0.0;
    double value = 0.0;
    template <class F>
    void fields(F&& f) {
      f(sum);
      f(value);
    }
  };

  explicit SeededEma(int64_t period) noexcept
      : width(static_cast<double>(period)), k(2.0 / (static_cast<double>(period) + 1.0)) {}

  // One of the seeding inputs.
  void add(State& s, double x) const noexcept { s.sum = fp::add(s.sum, x); }
  // The mean of the seeding inputs: the first value.
  double seed(State& s) const noexcept { return s.value = s.sum / width; }
  double step(State& s, double x) const noexcept { return s.value = fp::add(fp::mul(fp::sub(x, s.value), k), s.value); }

  double width, k;
};

}  // namespace corvane::kernels
