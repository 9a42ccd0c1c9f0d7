// Average true range as TA-Lib's ATR: true ranges from bar 1 (TA-Lib's TRANGE has none at bar 0),
// their mean over the first `period` seeding Wilder's smoothing
// atr = (atr * (period - 1) + tr) / period; NaN until bar `period`. period 1 gives the true ranges.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"
#include "kernels/true_range.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Atr {
  static constexpr const char* kName = "atr";
  static constexpr const char* kStream = "Atr";
  static constexpr std::array<const char*, 3> kInputs = {"high", "low", "close"};
  static constexpr std::array<const char*, 1> kOutputs = {"atr"};
  static constexpr std::array<KernelParam, 1> kParams = {{{"period", true, true, 14}}};
  static constexpr int64_t kMaxPeriod = 715827882;  // INT32_MAX / 3, as every period

  struct State {
    int64_t bars = 0;  // stops counting once past the seed
    double prev_close = 0.0;
    double sum = 0.0;
    double atr = 0.0;
    template <class F>
    void fields(F&& f) {
      f(bars);
      f(prev_close);
      f(sum);
      f(atr);
    }
  };

  static const char* invalid(const KernelArgs& a) noexcept {
    return a.integer[0] < 1 || a.integer[0] > kMaxPeriod ? "period must be an integer from 1 to 715827882" : nullptr;
  }
  explicit Atr(const KernelArgs& a) noexcept : period(a.integer[0]), width(static_cast<double>(a.integer[0])) {}

  void step(State& s, const double* in, double* out) const noexcept {
    const int64_t i = s.bars;
    if (i <= period) s.bars = i + 1;
    const double high = in[0], low = in[1], previous = s.prev_close;
    s.prev_close = in[2];
    if (i == 0) {
      out[0] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double tr = ta_true_range(high, low, previous);
    if (period == 1) {
      out[0] = tr;
      return;
    }
    if (i <= period) {
      s.sum = fp::add(s.sum, tr);
      if (i < period) {
        out[0] = std::numeric_limits<double>::quiet_NaN();
        return;
      }
      s.atr = s.sum / width;
    } else {
      s.atr = fp::add(fp::mul(s.atr, width - 1.0), tr) / width;
    }
    out[0] = s.atr;
  }

  int64_t period;
  double width;
};

}  // namespace corvane::kernels
