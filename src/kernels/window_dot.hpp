// Sliding-window dot products with the bits of NumPy's np.dot(x[i:i + period], w).
//
// np.dot of two float64 vectors ends in the double dtype's dot function, which hands the work to
// the BLAS NumPy was built with. That is a call of about 20 ns per window. When the BLAS is one
// whose summation order is reproduced here (OpenBLAS's Haswell ddot kernel, also used for Zen),
// the windows are computed in SIMD lanes instead, one window per lane, each lane doing exactly
// the scalar sequence that kernel does for its window:
//   - the first period & -16 elements as 16 fused multiply-add accumulators a0..a15
//     (element k goes to a[k % 16], blocks in order),
//   - reduced as (((a0+a2)+(a4+a6))+((a8+a10)+(a12+a14))) + (((a1+a3)+(a5+a7))+((a9+a11)+(a13+a15))),
//   - then the remaining elements one at a time (a multiply, then an add; or one fused step in
//     builds whose tail is contracted), and NumPy's own 0.0 + result at the end.
// Windows that BLAS takes with a stride other than one run OpenBLAS's plain C loop instead (products
// in fours, the first and third into one sum, the second and fourth into another); that order is
// replicated too, on contiguous copies of the windows, and checked the same way.
// OpenBLAS's SkylakeX ddot (also Cooperlake's and Sapphire Rapids') sums the same tail after a
// different body (blocks of 32 in 32 accumulators, folded to 16, see window_dot.cpp); it is
// replicated in AVX-512 lanes and chosen the same way, on CPUs with AVX-512F.
// With equal weights (ema's), accumulator m of window i depends on i + m only, so the block chains
// and the reduction's pairs are computed once and shared by 16 windows; the bits stay the same.
// Whether the replica is used is decided once per process: the BLAS behind `dot` has to report a
// core whose kernel this is, the CPU has to have AVX2 and FMA, and the replica has to match `dot`
// bit for bit on windows sensitive to summation order, for every tail length 0-15 and several
// block counts. Otherwise, and for windows the replica does not cover, `dot` is called per window.
//
// Nothing here needs the interpreter: `dot` is plain C (NumPy itself calls it with the lock
// released), so these functions may run in worker threads without the lock.
#pragma once

#include <cstdint>

namespace corvane::kernels {

// NumPy's PyArray_DotFunc: (a, a_stride, b, b_stride, out, n, unused), strides in bytes.
using DotFunction = void (*)(void*, std::intptr_t, void*, std::intptr_t, void*, std::intptr_t, void*);

enum class DotOrder : int {
  per_call = 0,            // no replica: every window is a call of the dot function
  haswell = 1,             // OpenBLAS Haswell/Zen ddot, tail as a multiply then an add
  haswell_fused_tail = 2,  // the same kernel from a build whose tail loop was contracted to FMA
  skylakex = 3,            // OpenBLAS SkylakeX/Cooperlake/Sapphire Rapids ddot (AVX-512), tail unfused
  skylakex_fused_tail = 4,  // the same with a contracted tail
};

// The longest window given to the replica. OpenBLAS splits a ddot across threads above 10000
// elements, and the partial sums then depend on the thread count.
inline constexpr std::intptr_t kReplicaMaxPeriod = 8192;

// Which order `dot` sums in, decided on the first call for the first `dot` seen (thread-safe);
// later calls with another function get per_call. Calls `dot` a few thousand times the first time.
DotOrder dot_order(DotFunction dot) noexcept;


// True when window_dots computes windows of this shape with the replica of the unit-stride kernel
// (windows with other strides may still take the strided replica).
bool replica_covers(DotOrder order, const char* x, std::intptr_t x_stride, const char* w, std::intptr_t w_stride,
                    std::intptr_t period) noexcept;

// out[i] = np.dot(x[i:i + period], w) for i in [0, count), as NumPy computes it: period 0 gives
// +0.0, period 1 the product, a longer window the dot function of a window BLAS can take (a window
// with a misaligned address or a zero, negative or odd stride is first copied, as NumPy does).
// x and w are float64 elements `x_stride` / `w_stride` bytes apart; out is contiguous.
//
// The floating-point flags the arithmetic raises are left as they are (callers that report them
// watch the flags around the call and redo a flagged window their own way). A window whose result
// is NaN is recomputed through `dot`, so its NaN payload is the BLAS's own.
// May throw std::bad_alloc when a copy is needed.
void window_dots(DotFunction dot, const char* x, std::intptr_t x_stride, const char* w, std::intptr_t w_stride,
                 std::intptr_t period, std::intptr_t count, double* out);

// window_dots with the equal weights 1.0 / period: the module's ema, one mean per window.
void window_means(DotFunction dot, const char* x, std::intptr_t x_stride, std::intptr_t period, std::intptr_t count,
                  double* out);

// out[l] = np.dot(windows[l][0:period], w) for l in [0, count): one contiguous window of float64
// values per series (a tick of many symbols, each with its own window), all with the weights w.
// Where the replica covers the period, the windows run in SIMD lanes, one window per lane; otherwise,
// and for a window whose result is NaN, `dot` is called for the window. Needs no interpreter lock.
void dots_across(DotFunction dot, const double* const* windows, const double* w, std::intptr_t period,
                 std::intptr_t count, double* out) noexcept;

}  // namespace corvane::kernels
