// Relative strength index as TA-Lib's RSI: the bar-to-bar gains and losses, their means over the
// first `period` changes (bars 1 to period) seeding Wilder's smoothing avg = (avg * (period - 1) +
// change) / period; rsi = 100 * gain / (gain + loss), NaN before bar `period`.
//
// Where gain + loss is 0 (flat prices) the RSI is 50, as TA-Lib 0.8.4 gives: neither side has moved
// (older TA-Lib builds give 0, the "oversold" end). The test is exact, so series priced in
// millionths keep their values. A NaN change is counted as a gain
// and carried on; TA-Lib's RSI gives 50 for ever after a NaN close instead.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Rsi {
  static constexpr const char* kName = "rsi";
  static constexpr const char* kStream = "Rsi";
  static constexpr std::array<const char*, 1> kInputs = {"close"};
  static constexpr std::array<const char*, 1> kOutputs = {"rsi"};
  static constexpr std::array<KernelParam, 1> kParams = {{{"period", true, true, 14}}};
  static constexpr int64_t kMaxPeriod = 715827882;

  struct State {
    int64_t bars = 0;  // stops counting once past the seed
    double prev = 0.0;
    double gain = 0.0;
    double loss = 0.0;
    template <class F>
    void fields(F&& f) {
      f(bars);
      f(prev);
      f(gain);
      f(loss);
    }
  };

  static const char* invalid(const KernelArgs& a) noexcept {
    return a.integer[0] < 2 || a.integer[0] > kMaxPeriod ? "period must be an integer from 2 to 715827882" : nullptr;
  }
  explicit Rsi(const KernelArgs& a) noexcept : period(a.integer[0]), width(static_cast<double>(a.integer[0])) {}

  static double strength(double gain, double loss) noexcept {
    const double total = fp::add(gain, loss);
    if (total == 0.0) return 50.0;
    return 100.0 * (gain / total);
  }

  void step(State& s, const double* in, double* out) const noexcept {
    const int64_t i = s.bars;
    if (i <= period) s.bars = i + 1;
    const double x = in[0], change = fp::sub(x, s.prev);
    s.prev = x;
    if (i == 0) {
      out[0] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    if (i > period) {
      s.gain = fp::mul(s.gain, width - 1.0);
      s.loss = fp::mul(s.loss, width - 1.0);
    }
    // TA-Lib's test: a NaN change counts as a gain. The change is chosen for one side and +0.0 for
    // the other, which leaves that sum's bits as they are (both sums are +0.0 or more, or NaN): the
    // choice stays off the chains, and no branch on the walk's direction is made.
    const fp::Choice fell = fp::Choice::less(change, 0.0);
    s.loss = fp::sub(s.loss, fell.pick(change, 0.0));
    s.gain = fp::add(s.gain, fell.pick(0.0, change));
    if (i < period) {
      out[0] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    s.gain = s.gain / width;
    s.loss = s.loss / width;
    out[0] = strength(s.gain, s.loss);
  }

  int64_t period;
  double width;
};

}  // namespace corvane::kernels
