// The fp rules in a form a compiler can run across SIMD lanes: the operation is always done and the
// NaN rule picks between the two values, so no lane branches and nothing is executed speculatively.
// Each function gives exactly the bits of its namesake in fp.hpp / ewma.hpp.
#pragma once

#include "kernels/fp.hpp"

#include <cmath>

namespace corvane::kernels::lanes {

template <class T>
inline T add(T a, T b) noexcept {
  const T sum = a + b;
  return std::isnan(a) ? fp::quiet(a) : sum;
}
template <class T>
inline T sub(T a, T b) noexcept {
  const T difference = a - b;
  return std::isnan(a) ? fp::quiet(a) : difference;
}
template <class T>
inline T mul(T a, T b) noexcept {
  const T product = a * b;
  return std::isnan(a) ? fp::quiet(a) : product;
}

// kernels::ewma_step.
inline float ewma_step(float previous, float value, double keep, double alpha) noexcept {
  const double carried = mul(static_cast<double>(previous), keep);
  const double added = mul(static_cast<double>(value), alpha);
  return static_cast<float>(add(carried, added));
}

// kernels::tema3_combine.
inline float tema3_combine(float e1, float e2, float e3) noexcept {
  const float d = sub(e1, e2);
  const float p = 3.0f * d;
  return add(p, e3);
}

}  // namespace corvane::kernels::lanes
