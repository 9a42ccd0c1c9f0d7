// MACD as TA-Lib's MACD: the difference of a fast and a slow EMA of the closes, its signal line (an
// EMA of the difference) and their difference, the histogram.
//
// Every EMA is TA-Lib's: seeded with the mean of its first `period` inputs, then
// ema = (x - ema) * k + ema with k = 2 / (period + 1). As in TA-Lib both EMAs start at bar slow - 1,
// so the fast one is seeded with the mean of the fast bars ending there (not of the first bars), and
// the signal line with the mean of the first `signal` differences. All three outputs are NaN before
// bar slow + signal - 2. A fast period above the slow one is swapped, as TA-Lib does.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Macd {
  static constexpr const char* kName = "macd";
  static constexpr const char* kStream = "Macd";
  static constexpr std::array<const char*, 1> kInputs = {"close"};
  static constexpr std::array<const char*, 3> kOutputs = {"macd", "signal", "hist"};
  static constexpr std::array<KernelParam, 3> kParams = {
      {{"fast", true, true, 12}, {"slow", true, true, 26}, {"signal", true, true, 9}}};
  static constexpr int64_t kMaxPeriod = 715827882;

  struct State {
    int64_t bars = 0;  // stops counting once every line is seeded
    double fast_sum = 0.0;
    double slow_sum = 0.0;
    double signal_sum = 0.0;
    double fast = 0.0;
    double slow = 0.0;
    double signal = 0.0;
    template <class F>
    void fields(F&& f) {
      f(bars);
      f(fast_sum);
      f(slow_sum);
      f(signal_sum);
      f(fast);
      f(slow);
      f(signal);
    }
  };

  static const char* invalid(const KernelArgs& a) noexcept {
    if (a.integer[0] < 2 || a.integer[0] > kMaxPeriod) return "fast must be an integer from 2 to 715827882";
    if (a.integer[1] < 2 || a.integer[1] > kMaxPeriod) return "slow must be an integer from 2 to 715827882";
    if (a.integer[2] < 1 || a.integer[2] > kMaxPeriod) return "signal must be an integer from 1 to 715827882";
    return nullptr;
  }
  explicit Macd(const KernelArgs& a) noexcept
      : fast_period(a.integer[0] < a.integer[1] ? a.integer[0] : a.integer[1]),
        slow_period(a.integer[0] < a.integer[1] ? a.integer[1] : a.integer[0]),
        signal_period(a.integer[2]),
        fast_k(2.0 / (static_cast<double>(fast_period) + 1.0)),
        slow_k(2.0 / (static_cast<double>(slow_period) + 1.0)),
        signal_k(2.0 / (static_cast<double>(signal_period) + 1.0)) {}

  static double ema_step(double ema, double x, double k) noexcept { return fp::add(fp::mul(fp::sub(x, ema), k), ema); }

  void step(State& s, const double* in, double* out) const noexcept {
    const int64_t i = s.bars;
    const int64_t seeded = slow_period - 1 + signal_period - 1;  // the first bar with every output
    if (i <= seeded) s.bars = i + 1;
    const double x = in[0];
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (i < slow_period) {
      s.slow_sum = fp::add(s.slow_sum, x);
      if (i >= slow_period - fast_period) s.fast_sum = fp::add(s.fast_sum, x);
      if (i < slow_period - 1) {
        out[0] = out[1] = out[2] = nan;
        return;
      }
      s.slow = s.slow_sum / static_cast<double>(slow_period);
      s.fast = s.fast_sum / static_cast<double>(fast_period);
    } else {
      s.slow = ema_step(s.slow, x, slow_k);
      s.fast = ema_step(s.fast, x, fast_k);
    }
    const double line = fp::sub(s.fast, s.slow);
    if (i < seeded) {
      s.signal_sum = fp::add(s.signal_sum, line);
      out[0] = out[1] = out[2] = nan;
      return;
    }
    if (i == seeded) {
      s.signal = fp::add(s.signal_sum, line) / static_cast<double>(signal_period);
    } else {
      s.signal = ema_step(s.signal, line, signal_k);
    }
    out[0] = line;
    out[1] = s.signal;
    out[2] = fp::sub(line, s.signal);
  }

  int64_t fast_period, slow_period, signal_period;
  double fast_k, slow_k, signal_k;
};

}  // namespace corvane::kernels
