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

// kernels::Ewma::step; the flag is stored only when the first value arrives.
inline float ewma(const kernels::Ewma& k, kernels::EwmaState& s, float x) noexcept {
  if (s.started) [[likely]] {
    s.value = ewma_step(s.value, x, k.keep, k.alpha);
  } else {
    s.value = x;
    s.started = true;
  }
  return s.value;
}

// kernels::Tema3::step with kernels::tema3_combine (3 is never NaN: its product keeps d's NaN).
// The three passes start together, at the first value, so one flag decides for all three.
inline float tema3(const kernels::Tema3& k, kernels::Tema3State& s, float x) noexcept {
  float e1 = x, e2 = x, e3 = x;
  if (s.e1.started) [[likely]] {
    const double keep = k.ewma.keep, alpha = k.ewma.alpha;
    e1 = ewma_step(s.e1.value, x, keep, alpha);
    e2 = ewma_step(s.e2.value, e1, keep, alpha);
    e3 = ewma_step(s.e3.value, e2, keep, alpha);
  } else {
    s.e1.started = s.e2.started = s.e3.started = true;
  }
  s.e1.value = e1;
  s.e2.value = e2;
  s.e3.value = e3;
  return add(3.0f * sub(e1, e2), e3);
}

}  // namespace corvane::engine::stream::ordered
