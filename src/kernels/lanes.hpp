// The kernels' steps in the form a compiler can run across SIMD lanes (fp::Select): the same
// arithmetic and the same bits as their namesakes in fp.hpp / ewma.hpp.
#pragma once

#include "kernels/ewma.hpp"
#include "kernels/fp.hpp"

namespace corvane::kernels::lanes {

template <class T>
inline T add(T a, T b) noexcept {
  return fp::Select::add(a, b);
}
template <class T>
inline T sub(T a, T b) noexcept {
  return fp::Select::sub(a, b);
}
template <class T>
inline T mul(T a, T b) noexcept {
  return fp::Select::mul(a, b);
}

inline float ewma_step(float previous, float value, double keep, double alpha) noexcept {
  return kernels::ewma_step<fp::Select>(previous, value, keep, alpha);
}

inline float tema3_combine(float e1, float e2, float e3) noexcept {
  return kernels::tema3_combine<fp::Select>(e1, e2, e3);
}

}  // namespace corvane::kernels::lanes
