// True range: the largest of high - low and the distances of high and low from the previous close;
// bar 0 (no previous close) is high - low.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace corvane::kernels {

// np.fmax(a, b): a NaN loses to a number, and a is kept on ties and when both are NaN. Chosen on the
// bits: on prices the winning term changes unpredictably, and a branch per term mispredicts.
inline double numpy_fmax(double a, double b) noexcept {
  return (fp::Choice::at_least(a, b) | fp::Choice::nan(b)).pick(a, b);
}

// TA-Lib's TRANGE comparisons (ATR's, ADX's): a NaN distance from the previous close is passed over.
inline double ta_true_range(double high, double low, double previous_close) noexcept {
  double tr = fp::sub(high, low);
  const double up = std::fabs(fp::sub(previous_close, high)), down = std::fabs(fp::sub(previous_close, low));
  // Chosen on the bits, as numpy_fmax.
  return fp::Choice::larger(down, fp::Choice::larger(up, tr));
}

struct TrueRange {
  static constexpr const char* kName = "true_range";
  static constexpr const char* kStream = "TrueRange";
  static constexpr std::array<const char*, 3> kInputs = {"high", "low", "close"};
  static constexpr std::array<const char*, 1> kOutputs = {"true_range"};
  static constexpr std::array<KernelParam, 0> kParams = {};

  struct State {
    double prev_close = 0.0;
    bool started = false;
    template <class F>
    void fields(F&& f) {
      f(prev_close);
      f(started);
    }
  };

  static const char* invalid(const KernelArgs&) noexcept { return nullptr; }
  explicit TrueRange(const KernelArgs&) noexcept {}

  void step(State& s, const double* in, double* out) const noexcept {
    const double high = in[0], low = in[1];
    double tr = high - low;
    if (s.started) {
      tr = numpy_fmax(tr, numpy_fmax(std::fabs(high - s.prev_close), std::fabs(low - s.prev_close)));
    }
    s.prev_close = in[2];
    s.started = true;
    out[0] = tr;
  }
};

}  // namespace corvane::kernels
