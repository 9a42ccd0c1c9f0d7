// Bollinger bands as TA-Lib's BBANDS with its simple moving average: middle = the mean of the last
// `period` closes, upper/lower = middle +- k * their population standard deviation; NaN before bar
// period - 1. The deviation is taken about the mean, not as TA-Lib's E[x^2] - E[x]^2, whose
// cancellation puts the bands of a flat window a rounding error off the price (1.2e-7 at 7e8); a
// window of equal closes gives three lines on the close itself.
//
// The mean and the sum of squared deviations slide with each bar (Welford's update for a window:
// the new close in, the oldest out) and are taken afresh from the window every `period` bars, so
// rounding cannot build up. A window holding a NaN or an infinity is always taken afresh (by the
// NaN rule), so a NaN close blanks the windows holding it and no more.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Bollinger {
  static constexpr const char* kName = "bollinger";
  static constexpr const char* kStream = "Bollinger";
  static constexpr std::array<const char*, 1> kInputs = {"close"};
  static constexpr std::array<const char*, 3> kOutputs = {"upper", "middle", "lower"};
  static constexpr std::array<KernelParam, 2> kParams = {{{"period", true, true, 20}, {"k", false, true, 2.0}}};
  static constexpr int64_t kMaxPeriod = 715827882;  // INT32_MAX / 3, as every period

  struct State {
    int64_t bars = 0;    // stops counting once the window is full
    int64_t equal = 0;   // how many bars running the close repeated its predecessor, up to period
    int64_t finite = 0;  // how many bars running the close was finite, up to period
    int64_t slid = 0;    // bars since the window was taken afresh; period: take it afresh next
    double last = 0.0;
    double mean = 0.0;
    double squares = 0.0;  // the sum of squared deviations from mean
    Ring closes;
    template <class F>
    void fields(F&& f) {
      f(bars);
      f(equal);
      f(finite);
      f(slid);
      f(last);
      f(mean);
      f(squares);
      f(closes);
    }
  };

  static const char* invalid(const KernelArgs& a) noexcept {
    if (a.integer[0] < 1 || a.integer[0] > kMaxPeriod) return "period must be an integer from 1 to 715827882";
    if (!(a.real[1] >= 0.0) || !std::isfinite(a.real[1])) return "k must be a finite float >= 0";
    return nullptr;
  }
  explicit Bollinger(const KernelArgs& a) noexcept
      : period(a.integer[0]), width(static_cast<double>(a.integer[0])), k(a.real[1]) {}
  State state() const noexcept {
    State s;
    s.closes = Ring(period);
    s.slid = period;
    return s;
  }

  // Mean and squared deviations of the whole window, summed over its slots.
  void afresh(State& s) const noexcept {
    const double* x = s.closes.values();
    double sum = 0.0;
    for (int64_t j = 0; j < period; ++j) sum = fp::add(sum, x[j]);
    const double mean = sum / width;
    double squares = 0.0;
    for (int64_t j = 0; j < period; ++j) {
      const double d = x[j] - mean;
      squares = fp::add(squares, d * d);
    }
    s.mean = mean;
    s.squares = squares;
    s.slid = 1;
  }

  void step(State& s, const double* in, double* out) const noexcept {
    const double close = in[0];
    const double oldest = s.closes.slot(s.closes.next());  // leaves the window when it is full
    s.equal = s.bars > 0 && close == s.last ? (s.equal < period ? s.equal + 1 : period) : 0;
    s.finite = std::isfinite(close) ? (s.finite < period ? s.finite + 1 : period) : 0;
    s.last = close;
    s.closes.push(close);
    if (s.bars < period - 1) {
      ++s.bars;
      out[0] = out[1] = out[2] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    if (s.equal >= period - 1 && s.finite == period) {
      out[0] = out[1] = out[2] = close;
      s.slid = period;
      return;
    }
    if (s.finite < period || s.slid >= period) {
      afresh(s);
      if (s.finite < period) s.slid = period;
    } else {
      const double step = close - oldest;
      const double mean = s.mean + step / width;
      s.squares += step * ((close - mean) + (oldest - s.mean));
      s.mean = mean;
      ++s.slid;
    }
    const double variance = s.squares < 0.0 ? 0.0 : s.squares / width;  // rounding may leave it below 0
    const double band = fp::mul(std::sqrt(variance), k);
    out[0] = fp::add(s.mean, band);
    out[1] = s.mean;
    out[2] = s.mean - band;
  }

  int64_t period;
  double width;
  double k;
};

}  // namespace corvane::kernels
