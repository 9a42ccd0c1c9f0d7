// Keltner channel: TA-Lib's EMA of the closes over `period` (seeded with the mean of the first period
// closes: from bar period - 1) as the middle line, and k times TA-Lib's ATR over the same period
// (from bar period) above and below it. The bands are NaN before bar period.
#pragma once

#include "kernels/atr.hpp"
#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"
#include "kernels/ta_ema.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Keltner {
  static constexpr const char* kName = "keltner";
  static constexpr const char* kStream = "Keltner";
  static constexpr std::array<const char*, 3> kInputs = {"high", "low", "close"};
  static constexpr std::array<const char*, 3> kOutputs = {"upper", "middle", "lower"};
  static constexpr std::array<KernelParam, 2> kParams = {{{"period", true, true, 20}, {"k", false, true, 2.0}}};

  struct State {
    int64_t bars = 0;  // stops counting once the EMA is seeded
    SeededEma::State ema;
    Atr::State atr;
    template <class F>
    void fields(F&& f) {
      f(bars);
      ema.fields(f);
      atr.fields(f);
    }
  };

  static const char* invalid(const KernelArgs& a) noexcept {
    if (const char* why = Atr::invalid(a)) return why;
    return a.real[1] >= 0.0 && a.real[1] <= 1.7976931348623157e308 ? nullptr : "k must be a finite float >= 0";
  }
  static KernelArgs atr_args(const KernelArgs& a) noexcept {
    KernelArgs b;
    b.integer[0] = a.integer[0];
    return b;
  }
  explicit Keltner(const KernelArgs& a) noexcept
      : period(a.integer[0]), k(a.real[1]), ema(a.integer[0]), atr(atr_args(a)) {}

  void step(State& s, const double* in, double* out) const noexcept {
    const int64_t i = s.bars;
    if (i < period) s.bars = i + 1;
    double range;
    atr.step(s.atr, in, &range);
    double middle = std::numeric_limits<double>::quiet_NaN();
    if (i < period) {
      ema.add(s.ema, in[2]);
      if (i == period - 1) middle = ema.seed(s.ema);
    } else {
      middle = ema.step(s.ema, in[2]);
    }
    out[1] = middle;
    if (i < period) {
      out[0] = out[2] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double width = fp::mul(range, k);
    out[0] = fp::add(middle, width);
    out[2] = fp::sub(middle, width);
  }

  int64_t period;
  double k;
  SeededEma ema;
  Atr atr;
};

}  // namespace corvane::kernels
