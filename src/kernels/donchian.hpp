// Donchian channel: the highest high and the lowest low of the last `period` bars, and their mean
// (upper + lower) / 2; NaN before bar period - 1, and wherever a NaN bar is in the window.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Donchian {
  static constexpr const char* kName = "donchian";
  static constexpr const char* kStream = "Donchian";
  static constexpr std::array<const char*, 2> kInputs = {"high", "low"};
  static constexpr std::array<const char*, 3> kOutputs = {"upper", "middle", "lower"};
  static constexpr std::array<KernelParam, 1> kParams = {{{"period", true, true, 20}}};
  static constexpr int64_t kMaxPeriod = 715827882;  // INT32_MAX / 3, as every period

  using State = HighLowWindow;

  static const char* invalid(const KernelArgs& a) noexcept {
    return a.integer[0] < 1 || a.integer[0] > kMaxPeriod ? "period must be an integer from 1 to 715827882" : nullptr;
  }
  explicit Donchian(const KernelArgs& a) noexcept : period(a.integer[0]) {}
  State state() const noexcept { return State(period); }

  void step(State& s, const double* in, double* out) const noexcept {
    if (!s.push(in[0], in[1], period)) {
      out[0] = out[1] = out[2] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double upper = s.high.value(), lower = s.low.value();
    out[0] = upper;
    out[1] = fp::add(upper, lower) / 2.0;
    out[2] = lower;
  }

  int64_t period;
};

}  // namespace corvane::kernels
