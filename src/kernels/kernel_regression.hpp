// run_nwe's arithmetic: one raw estimate (a row of the kernel regression), the trailing mean of
// five, and the work estimate that decides how many threads share the rows.
#pragma once

#include "kernels/fp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

// a * b for non-negative counts, held at INT64_MAX instead of overflowing.
inline int64_t saturating_mul(int64_t a, int64_t b) noexcept {
  int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<int64_t>::max();
  return product;
}

// The kernel regression's element operations for n rows of d columns: n * n * max(d, 1).
inline int64_t nwe_work(int64_t n, int64_t d) noexcept {
  return saturating_mul(saturating_mul(n, n), std::max<int64_t>(d, 1));
}

// The estimate of row i: the weighted mean of the target over all rows j, in the order of j, with
// float32 weights exp(-alpha * squared distance), float32 products and double sums. `exponent` is
// 2.0, passed in from where the compiler cannot see it, so that powf(diff, 2) stays libm's powf
// (which rounds some squares differently from diff * diff); keep(j, w) sees every weight.
template <class Element, class Target, class Keep>
inline float nwe_row(int64_t i, int64_t n, int64_t d, float alpha, float exponent, const Element& x,
                     const Target& target, const Keep& keep) noexcept {
  const double neg_alpha = static_cast<double>(-alpha);
  double weighted_sum = 0.0;
  double weight_sum = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    double distance = 0.0;
    for (int64_t k = 0; k < d; ++k) {
      const float diff = fp::sub(x(j, k), x(i, k));
      distance = fp::add(distance, static_cast<double>(::powf(diff, exponent)));
    }
    const float weight = static_cast<float>(::exp(fp::mul(neg_alpha, distance)));
    keep(j, weight);
    weight_sum = fp::add(weight_sum, static_cast<double>(weight));
    weighted_sum = fp::add(weighted_sum, static_cast<double>(fp::mul(weight, target(j))));
  }
  return static_cast<float>(weighted_sum / weight_sum);
}

// The mean of the last five estimates (fewer at the start), from a running sum that is carried.
struct TrailingMean5State {
  int64_t count = 0;
  double sum = 0.0;
};

// `leaving` is the estimate five places back (read only from the sixth value on).
inline float trailing_mean5_step(TrailingMean5State& s, float value, float leaving) noexcept {
  s.sum = fp::add(s.sum, static_cast<double>(value));
  if (s.count >= 5) s.sum = fp::sub(s.sum, static_cast<double>(leaving));
  s.count += 1;
  return static_cast<float>(s.sum / static_cast<double>(std::min<int64_t>(s.count, 5)));
}

}  // namespace corvane::kernels
