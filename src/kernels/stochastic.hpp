// Slow stochastic as TA-Lib's STOCH with simple moving averages: fast %K = (close - lowest low) /
// (highest high - lowest low) * 100 over the last `k` bars, %K its mean over `k_smooth` bars, %D the
// mean of %K over `d` bars; both NaN before bar (k - 1) + (k_smooth - 1) + (d - 1), as TA-Lib aligns
// them. A window without range gives a fast %K of 50, the middle of the scale (TA-Lib: 0, its most
// oversold reading); a NaN bar blanks the windows and means holding it, and no more.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Stochastic {
  static constexpr const char* kName = "stochastic";
  static constexpr const char* kStream = "Stochastic";
  static constexpr std::array<const char*, 3> kInputs = {"high", "low", "close"};
  static constexpr std::array<const char*, 2> kOutputs = {"k", "d"};
  static constexpr std::array<KernelParam, 3> kParams = {
      {{"k", true, true, 14}, {"k_smooth", true, true, 3}, {"d", true, true, 3}}};
  static constexpr int64_t kMaxPeriod = 715827882;  // INT32_MAX / 3, as every period

  struct State {
    int64_t bars = 0;  // stops counting once both means are full
    TrailingExtreme<true> high;
    TrailingExtreme<false> low;
    Ring fast;  // the last k_smooth fast %K
    Ring slow;  // the last d %K
    template <class F>
    void fields(F&& f) {
      f(bars);
      f(high);
      f(low);
      f(fast);
      f(slow);
    }
  };

  static const char* invalid(const KernelArgs& a) noexcept {
    if (a.integer[0] < 1 || a.integer[0] > kMaxPeriod) return "k must be an integer from 1 to 715827882";
    if (a.integer[1] < 1 || a.integer[1] > kMaxPeriod) return "k_smooth must be an integer from 1 to 715827882";
    if (a.integer[2] < 1 || a.integer[2] > kMaxPeriod) return "d must be an integer from 1 to 715827882";
    return nullptr;
  }
  explicit Stochastic(const KernelArgs& a) noexcept
      : k(a.integer[0]), k_smooth(a.integer[1]), d(a.integer[2]) {}
  State state() const noexcept {
    State s;
    s.high = TrailingExtreme<true>(k);
    s.low = TrailingExtreme<false>(k);
    s.fast = Ring(k_smooth);
    s.slow = Ring(d);
    return s;
  }

  // The mean of a full ring, summed in slot order.
  static double mean(const Ring& r) noexcept {
    double sum = 0.0;
    for (int64_t j = 0; j < r.width(); ++j) sum = fp::add(sum, r.slot(j));
    return sum / static_cast<double>(r.width());
  }

  void step(State& s, const double* in, double* out) const noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    s.high.push(in[0]);
    s.low.push(in[1]);
    out[0] = out[1] = nan;
    const int64_t i = s.bars;
    // Bars (k - 1), (k - 1) + (k_smooth - 1) and that + (d - 1) start the three stages; no sum of
    // two periods overflows (each is under 2^30).
    const int64_t fast_from = k - 1, slow_from = fast_from + k_smooth - 1, d_from = slow_from + d - 1;
    if (i < d_from) s.bars = i + 1;
    if (i < fast_from) return;
    const double highest = s.high.value(), lowest = s.low.value();
    s.fast.push(highest == lowest ? 50.0 : (in[2] - lowest) / (highest - lowest) * 100.0);
    if (i < slow_from) return;
    const double slow_k = mean(s.fast);
    s.slow.push(slow_k);
    if (i < d_from) return;
    out[0] = slow_k;
    out[1] = mean(s.slow);
  }

  int64_t k, k_smooth, d;
};

}  // namespace corvane::kernels
