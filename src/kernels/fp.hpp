// Arithmetic whose NaN result does not depend on how the compiler orders commutative operands.
//
// x86 (and NumPy's SIMD loops, which pass the left array as the first source) return the first
// operand's NaN, quieted, when both operands are NaN. A compiler may swap the operands of a + b,
// so every path that must give the same bits as another states the rule explicitly. The NaN branch
// is all but never taken, and once a recurrence is NaN it stays NaN, so it predicts perfectly and
// stays off the latency chain.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace corvane::kernels::fp {

template <class T>
using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

// The NaN with its quiet bit set, as an arithmetic operation passes a signalling NaN on.
template <class T>
inline T quiet(T nan) noexcept {
  constexpr Bits<T> quiet_bit = Bits<T>{1} << (sizeof(T) == 4 ? 22 : 51);
  return std::bit_cast<T>(static_cast<Bits<T>>(std::bit_cast<Bits<T>>(nan) | quiet_bit));
}

// Three ways of applying the rule, with the same bits (and Plain, for no NaN operands); the arithmetic of a step is written once and
// takes one of them as its `Ops`.

// A branch on the first operand: predictable, so off the latency chain. The default.
struct Branch {
  template <class T>
  static T add(T a, T b) noexcept {
    if (std::isnan(a)) [[unlikely]] return quiet(a);
    return a + b;  // with a not NaN, a NaN b is the only NaN either order can give
  }
  template <class T>
  static T sub(T a, T b) noexcept {
    if (std::isnan(a)) [[unlikely]] return quiet(a);
    return a - b;
  }
  template <class T>
  static T mul(T a, T b) noexcept {
    if (std::isnan(a)) [[unlikely]] return quiet(a);
    return a * b;
  }
};

// The operation always done and the rule picking between the two values: no lane branches, so a
// compiler can run it across SIMD lanes.
struct Select {
  template <class T>
  static T add(T a, T b) noexcept {
    const T sum = a + b;
    return std::isnan(a) ? quiet(a) : sum;
  }
  template <class T>
  static T sub(T a, T b) noexcept {
    const T difference = a - b;
    return std::isnan(a) ? quiet(a) : difference;
  }
  template <class T>
  static T mul(T a, T b) noexcept {
    const T product = a * b;
    return std::isnan(a) ? quiet(a) : product;
  }
};

// Two ways of choosing between two values, for a step written once for one series and for lanes.
// Ternary leaves the compiler free to branch, which suits one series whose choices predict well;
// Masks chooses on the bits, so a chain of choices stays free of branches (a ternary the compiler
// may thread into a branch, and then cannot run the loop across SIMD lanes), for 4- and 8-byte values.
struct Ternary {
  template <class T>
  static T pick(bool c, T a, T b) noexcept {
    return c ? a : b;
  }
};
struct Masks {
  template <class T>
  static T pick(bool c, T a, T b) noexcept {
    using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    const U mask = static_cast<U>(U{0} - static_cast<U>(c));
    return std::bit_cast<T>(
        static_cast<U>((std::bit_cast<U>(a) & mask) | (std::bit_cast<U>(b) & static_cast<U>(~mask))));
  }
};

// A choice between doubles kept in the vector registers: a compare gives a mask of all ones or
// zeros, which picks by and / or. A recurrence carried through Masks moves every value to the
// integer registers and back (several cycles each way); here a pick costs two logic operations.
struct Choice {
#if defined(__SSE2__) && defined(__x86_64__)
  __m128d m;
  static Choice less(double a, double b) noexcept { return {_mm_cmplt_sd(_mm_set_sd(a), _mm_set_sd(b))}; }
  static Choice greater(double a, double b) noexcept { return {_mm_cmplt_sd(_mm_set_sd(b), _mm_set_sd(a))}; }
  static Choice at_least(double a, double b) noexcept { return {_mm_cmple_sd(_mm_set_sd(b), _mm_set_sd(a))}; }
  static Choice nan(double a) noexcept { return {_mm_cmpunord_sd(_mm_set_sd(a), _mm_set_sd(a))}; }
  static Choice of(bool c) noexcept {
    return {_mm_castsi128_pd(_mm_cvtsi64_si128(-static_cast<long long>(c)))};
  }
  friend Choice operator|(Choice x, Choice y) noexcept { return {_mm_or_pd(x.m, y.m)}; }
  // a > b ? a : b, in one instruction.
  static double larger(double a, double b) noexcept { return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(a), _mm_set_sd(b))); }
  // a where chosen, else b.
  double pick(double a, double b) const noexcept {
    return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(m, _mm_set_sd(a)), _mm_andnot_pd(m, _mm_set_sd(b))));
  }
#else
  bool m;
  static Choice less(double a, double b) noexcept { return {a < b}; }
  static Choice greater(double a, double b) noexcept { return {a > b}; }
  static Choice at_least(double a, double b) noexcept { return {a >= b}; }
  static Choice nan(double a) noexcept { return {a != a}; }
  static Choice of(bool c) noexcept { return {c}; }
  friend Choice operator|(Choice x, Choice y) noexcept { return {x.m || y.m}; }
  static double larger(double a, double b) noexcept { return greater(a, b).pick(a, b); }
  double pick(double a, double b) const noexcept { return Masks::pick(m, a, b); }
#endif
};

// Select's rule picked by bit masks: nothing a compiler could turn back into a branch. (Under a
// select it may sink the operation into the side that uses it; an operation that may trap is then
// conditional, and the loop no longer runs across SIMD lanes.)
struct Blend {
  template <class T>
  static T add(T a, T b) noexcept {
    return Masks::pick(a != a, quiet(a), a + b);
  }
  template <class T>
  static T sub(T a, T b) noexcept {
    return Masks::pick(a != a, quiet(a), a - b);
  }
  template <class T>
  static T mul(T a, T b) noexcept {
    return Masks::pick(a != a, quiet(a), a * b);
  }
};

// No rule at all, for operands known not to be NaN (a block checked beforehand): with no NaN
// operand, each order gives the same bits, and a NaN the arithmetic makes is the default NaN.
struct Plain {
  template <class T>
  static T add(T a, T b) noexcept {
    return a + b;
  }
  template <class T>
  static T sub(T a, T b) noexcept {
    return a - b;
  }
  template <class T>
  static T mul(T a, T b) noexcept {
    return a * b;
  }
};

// SSE's scalar instructions apply the rule themselves: with the operands pinned in place there is
// no test at all, which suits a one-value-at-a-time recurrence. Elsewhere it is Branch.
#if defined(__x86_64__) && defined(__SSE2__) && !defined(__AVX__)
struct Ordered {
  static double add(double a, double b) noexcept {
    asm("addsd %1, %0" : "+x"(a) : "x"(b));
    return a;
  }
  static double sub(double a, double b) noexcept {
    asm("subsd %1, %0" : "+x"(a) : "x"(b));
    return a;
  }
  static double mul(double a, double b) noexcept {
    asm("mulsd %1, %0" : "+x"(a) : "x"(b));
    return a;
  }
  static float add(float a, float b) noexcept {
    asm("addss %1, %0" : "+x"(a) : "x"(b));
    return a;
  }
  static float sub(float a, float b) noexcept {
    asm("subss %1, %0" : "+x"(a) : "x"(b));
    return a;
  }
  static float mul(float a, float b) noexcept {
    asm("mulss %1, %0" : "+x"(a) : "x"(b));
    return a;
  }
};
#else
using Ordered = Branch;
#endif

template <class T>
inline T add(T a, T b) noexcept {
  return Branch::add(a, b);
}
template <class T>
inline T sub(T a, T b) noexcept {
  return Branch::sub(a, b);
}
template <class T>
inline T mul(T a, T b) noexcept {
  return Branch::mul(a, b);
}

// Bits as they are (a plain float assignment keeps them too; this says it is on purpose).
template <class T>
inline bool same_bits(T a, T b) noexcept {
  return std::bit_cast<Bits<T>>(a) == std::bit_cast<Bits<T>>(b);
}

}  // namespace corvane::kernels::fp
