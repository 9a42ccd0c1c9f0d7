// Williams %R as TA-Lib's WILLR: (highest high - close) / (highest high - lowest low) * -100 over
// the last `period` bars; NaN before bar period - 1. Two departures, both where WILLR's answer is
// no reading: a window without range (highest == lowest, the close at both) gives -50, the middle of
// the scale, where WILLR gives 0 (its most overbought value); a NaN bar in the window gives NaN.
#pragma once

#include "kernels/kernel_api.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct WilliamsR {
  static constexpr const char* kName = "williams_r";
  static constexpr const char* kStream = "WilliamsR";
  static constexpr std::array<const char*, 3> kInputs = {"high", "low", "close"};
  static constexpr std::array<const char*, 1> kOutputs = {"williams_r"};
  static constexpr std::array<KernelParam, 1> kParams = {{{"period", true, true, 14}}};
  static constexpr int64_t kMaxPeriod = 715827882;  // INT32_MAX / 3, as every period

  using State = HighLowWindow;

  static const char* invalid(const KernelArgs& a) noexcept {
    return a.integer[0] < 1 || a.integer[0] > kMaxPeriod ? "period must be an integer from 1 to 715827882" : nullptr;
  }
  explicit WilliamsR(const KernelArgs& a) noexcept : period(a.integer[0]) {}
  State state() const noexcept { return State(period); }

  void step(State& s, const double* in, double* out) const noexcept {
    if (!s.push(in[0], in[1], period)) {
      out[0] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double highest = s.high.value(), lowest = s.low.value();
    out[0] = highest == lowest ? -50.0 : (highest - in[2]) / (highest - lowest) * -100.0;
  }

  int64_t period;
};

}  // namespace corvane::kernels
