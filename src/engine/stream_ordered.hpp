// The exponential family's step with each operation's operand order fixed by the instruction.
//
// kernels::fp states the NaN rule (the first operand's NaN, quieted, wins) with a NaN test before
// each operation; in a recurrence that test can become a select on the latency chain. SSE's scalar
// instructions apply exactly that rule themselves, so on x86-64 writing the instruction with its
// operands in place gives the same bits with no test. Elsewhere the kernel's own operations are used.
#pragma once

#include "kernels/ewma.hpp"
#include "kernels/fp.hpp"

namespace corvane::engine::stream::ordered {

#if defined(__x86_64__) && defined(__SSE2__) && !defined(__AVX__)
inline double mul(double a, double b) noexcept {
  asm("mulsd %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline double add(double a, double b) noexcept {
  asm("addsd %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline float add(float a, float b) noexcept {
  asm("addss %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline float sub(float a, float b) noexcept {
  asm("subss %1, %0" : "+x"(a) : "x"(b));
  return a;
}
#else
inline double mul(double a, double b) noexcept { return kernels::fp::mul(a, b); }
inline double add(double a, double b) noexcept { return kernels::fp::add(a, b); }
inline float add(float a, float b) noexcept { return kernels::fp::add(a, b); }
inline float sub(float a, float b) noexcept { return kernels::fp::sub(a, b); }
#endif

// kernels::ewma_step.
inline float ewma_step(float previous, float value, double keep, double alpha) noexcept {
  return static_cast<float>(add(mul(static_cast<double>(previous), keep), mul(static_cast<double>(value), alpha)));
}

// kernels::Ewma::step.
inline float ewma(const kernels::Ewma& k, kernels::EwmaState& s, float x) noexcept {
  s.value = s.started ? ewma_step(s.value, x, k.keep, k.alpha) : x;
  s.started = true;
  return s.value;
}

// kernels::Tema3::step with kernels::tema3_combine (3 is never NaN: its product keeps d's NaN).
inline float tema3(const kernels::Tema3& k, kernels::Tema3State& s, float x) noexcept {
  const float e1 = ewma(k.ewma, s.e1, x);
  const float e2 = ewma(k.ewma, s.e2, e1);
  const float e3 = ewma(k.ewma, s.e3, e2);
  const float d = sub(e1, e2);
  return add(3.0f * d, e3);
}

}  // namespace corvane::engine::stream::ordered
