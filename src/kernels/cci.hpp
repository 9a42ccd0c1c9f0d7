// Commodity channel index as TA-Lib's CCI: typical price tp = (high + low + close) / 3, its mean
// over the last `period` bars and their mean absolute deviation md, cci = (tp - mean) / (0.015 * md);
// NaN before bar period - 1. The sums run over the window's slots in TA-Lib's order (bar index mod
// period), which keeps the small differences tp - mean as TA-Lib rounds them. A window of equal
// typical prices gives 0: its mean can round away from the price, and TA-Lib then divides two
// rounding errors (about +-66.7 on flat prices).
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Cci {
  static constexpr const char* kName = "cci";
  static constexpr const char* kStream = "Cci";
  static constexpr std::array<const char*, 3> kInputs = {"high", "low", "close"};
  static constexpr std::array<const char*, 1> kOutputs = {"cci"};
  static constexpr std::array<KernelParam, 1> kParams = {{{"period", true, true, 20}}};
  static constexpr int64_t kMaxPeriod = 715827882;  // INT32_MAX / 3, as every period

  struct State {
    int64_t bars = 0;  // stops counting once the window is full
    int64_t equal = 0;  // how many bars running the typical price repeated its predecessor, up to period
    double last = 0.0;
    Ring typical;
    template <class F>
    void fields(F&& f) {
      f(bars);
      f(equal);
      f(last);
      f(typical);
    }
  };

  static const char* invalid(const KernelArgs& a) noexcept {
    return a.integer[0] < 2 || a.integer[0] > kMaxPeriod ? "period must be an integer from 2 to 715827882" : nullptr;
  }
  explicit Cci(const KernelArgs& a) noexcept : period(a.integer[0]), width(static_cast<double>(a.integer[0])) {}
  State state() const noexcept {
    State s;
    s.typical = Ring(period);
    return s;
  }

  void step(State& s, const double* in, double* out) const noexcept {
    const double tp = fp::add(fp::add(in[0], in[1]), in[2]) / 3.0;
    s.equal = s.bars > 0 && tp == s.last ? (s.equal < period ? s.equal + 1 : period) : 0;
    s.last = tp;
    s.typical.push(tp);
    if (s.bars < period - 1) {
      ++s.bars;
      out[0] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    if (s.equal >= period - 1) {
      out[0] = 0.0;
      return;
    }
    const double* x = s.typical.values();
    // Plain sums: a NaN's bits are all that the order of an addition can change. A NaN sum is
    // redone with the NaN rule; a finite sum means every typical price of the window is finite.
    double sum = 0.0;
    for (int64_t k = 0; k < period; ++k) sum += x[k];
    if (std::isnan(sum)) {
      sum = 0.0;
      for (int64_t k = 0; k < period; ++k) sum = fp::add(sum, x[k]);
    }
    const double mean = sum / width;
    double deviation = 0.0;
    if (std::isnan(mean)) {
      for (int64_t k = 0; k < period; ++k) deviation = fp::add(deviation, std::fabs(x[k] - mean));
    } else {
      for (int64_t k = 0; k < period; ++k) deviation += std::fabs(x[k] - mean);
    }
    out[0] = (tp - mean) / (0.015 * (deviation / width));
  }

  int64_t period;
  double width;
};

}  // namespace corvane::kernels
