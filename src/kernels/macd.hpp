// MACD as TA-Lib's MACD: the difference of a fast and a slow EMA of the closes, its signal line (an
// EMA of the difference) and their difference, the histogram.
//
// Every EMA is TA-Lib's (kernels/ta_ema.hpp). As in TA-Lib both price EMAs start at bar slow - 1,
// so the fast one is seeded with the mean of the fast bars ending there (not of the first bars), and
// the signal line with the mean of the first `signal` differences. All three outputs are NaN before
// bar slow + signal - 2. A fast period above the slow one is swapped, as TA-Lib does.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"
#include "kernels/ta_ema.hpp"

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
    SeededEma::State fast, slow, signal;
    template <class F>
    void fields(F&& f) {
      f(bars);
      fast.fields(f);
      slow.fields(f);
      signal.fields(f);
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
        fast(fast_period),
        slow(slow_period),
        signal(signal_period) {}

  void step(State& s, const double* in, double* out) const noexcept {
    const int64_t i = s.bars;
    const int64_t seeded = slow_period - 1 + signal_period - 1;  // the first bar with every output
    if (i <= seeded) s.bars = i + 1;
    const double x = in[0];
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    double fast_value, slow_value;
    if (i < slow_period) {
      slow.add(s.slow, x);
      if (i >= slow_period - fast_period) fast.add(s.fast, x);
      if (i < slow_period - 1) {
        out[0] = out[1] = out[2] = nan;
        return;
      }
      slow_value = slow.seed(s.slow);
      fast_value = fast.seed(s.fast);
    } else {
      slow_value = slow.step(s.slow, x);
      fast_value = fast.step(s.fast, x);
    }
    const double line = fp::sub(fast_value, slow_value);
    if (i < seeded) {
      signal.add(s.signal, line);
      out[0] = out[1] = out[2] = nan;
      return;
    }
    double signal_value;
    if (i == seeded) {
      signal.add(s.signal, line);
      signal_value = signal.seed(s.signal);
    } else {
      signal_value = signal.step(s.signal, line);
    }
    out[0] = line;
    out[1] = signal_value;
    out[2] = fp::sub(line, signal_value);
  }

  int64_t fast_period, slow_period, signal_period;
  SeededEma fast, slow, signal;
};

}  // namespace corvane::kernels
