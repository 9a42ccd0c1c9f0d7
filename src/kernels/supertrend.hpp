// SuperTrend, the common ATR-band definition. With hl2 = (high + low) / 2 and TA-Lib's ATR over
// `period` (from bar period):
//   basic bands  hl2 + k * atr (upper) and hl2 - k * atr (lower);
//   carried over the upper band is the basic one where that is lower than the previous upper band
//                or the previous close was above it, else the previous upper band (the lower band
//                the other way round);
//   direction    in a down trend (the line on the upper band) a close above the upper band turns it
//                up, in an up trend a close below the lower band turns it down; the first bar with
//                an ATR starts a down trend;
//   outputs      supertrend, the band of the trend (lower in an up trend); direction +1 up, -1 down;
//                buy / sell 1.0 at the bar the trend turns up / down, else 0.0. All NaN before bar period.
#pragma once

#include "kernels/atr.hpp"
#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Supertrend {
  static constexpr const char* kName = "supertrend";
  static constexpr const char* kStream = "Supertrend";
  static constexpr std::array<const char*, 3> kInputs = {"high", "low", "close"};
  static constexpr std::array<const char*, 4> kOutputs = {"supertrend", "direction", "buy", "sell"};
  static constexpr std::array<KernelParam, 2> kParams = {{{"period", true, true, 10}, {"k", false, true, 3.0}}};

  struct State {
    int64_t bars = 0;  // stops counting once the bands start
    Atr::State atr;
    double upper = 0.0, lower = 0.0, prev_close = 0.0;
    bool up = false;
    template <class F>
    void fields(F&& f) {
      f(bars);
      atr.fields(f);
      f(upper);
      f(lower);
      f(prev_close);
      f(up);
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
  explicit Supertrend(const KernelArgs& a) noexcept : period(a.integer[0]), k(a.real[1]), atr(atr_args(a)) {}

  void step(State& s, const double* in, double* out) const noexcept {
    const int64_t i = s.bars;
    if (i <= period) s.bars = i + 1;
    double range;
    atr.step(s.atr, in, &range);
    const double close = in[2], previous = s.prev_close;
    s.prev_close = close;
    if (i < period) {
      out[0] = out[1] = out[2] = out[3] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double middle = fp::add(in[0], in[1]) / 2.0, width = fp::mul(range, k);
    const double upper = fp::add(middle, width), lower = fp::sub(middle, width);
    const bool was_up = s.up;
    if (i == period) {
      s.upper = upper;
      s.lower = lower;
      s.up = false;
    } else {
      // Chosen on the bits: on prices the carry-overs and the trend flip unpredictably, and a
      // branch each mispredicts.
      using C = fp::Choice;
      s.upper = (C::less(upper, s.upper) | C::greater(previous, s.upper)).pick(upper, s.upper);
      s.lower = (C::greater(lower, s.lower) | C::less(previous, s.lower)).pick(lower, s.lower);
      s.up = (was_up & !(close < s.lower)) | (!was_up & (close > s.upper));
    }
    const bool up = s.up, turned = i > period && up != was_up;
    // The constant outputs looked up by the flags: a load each, where a pick or a conversion costs
    // moves between the register files.
    static constexpr double kDirection[2] = {-1.0, 1.0}, kFlag[2] = {0.0, 1.0};
    out[0] = fp::Choice::of(up).pick(s.lower, s.upper);
    out[1] = kDirection[up];
    out[2] = kFlag[turned & up];
    out[3] = kFlag[turned & !up];
  }

  int64_t period;
  double k;
  Atr atr;
};

}  // namespace corvane::kernels
