// Average directional index as TA-Lib's ADX, PLUS_DI and MINUS_DI.
//
// From bar 1: +DM = high - previous high where that exceeds both 0 and previous low - low (-DM the
// other way round, else 0) and the true range. Their sums over bars 1 to period - 1 start Wilder's
// running sums s = s - s / period + x, from bar period; +DI = 100 * +DM / TR and -DI likewise (0
// where TR is 0), from bar period. DX = 100 * |+DI - -DI| / (+DI + -DI); ADX is the mean of the DX
// of bars period to 2 * period - 1, then (adx * (period - 1) + dx) / period, NaN before bar
// 2 * period - 1. Where TR or +DI + -DI is 0 the bar has no DX: the seed counts it as 0 and the
// running ADX keeps its value, as TA-Lib does. A NaN bar is carried on (NaN from there); TA-Lib's
// DIs give 0 and its ADX its last value for ever after one instead.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"
#include "kernels/true_range.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::kernels {

struct Adx {
  static constexpr const char* kName = "adx";
  static constexpr const char* kStream = "Adx";
  static constexpr std::array<const char*, 3> kInputs = {"high", "low", "close"};
  static constexpr std::array<const char*, 3> kOutputs = {"adx", "plus_di", "minus_di"};
  static constexpr std::array<KernelParam, 1> kParams = {{{"period", true, true, 14}}};
  static constexpr int64_t kMaxPeriod = 715827882;

  struct State {
    int64_t bars = 0;  // stops counting once the ADX is seeded
    double prev_high = 0.0, prev_low = 0.0, prev_close = 0.0;
    double plus_dm = 0.0, minus_dm = 0.0, tr = 0.0;
    double sum_dx = 0.0, adx = 0.0;
    template <class F>
    void fields(F&& f) {
      f(bars);
      f(prev_high);
      f(prev_low);
      f(prev_close);
      f(plus_dm);
      f(minus_dm);
      f(tr);
      f(sum_dx);
      f(adx);
    }
  };

  static const char* invalid(const KernelArgs& a) noexcept {
    return a.integer[0] < 2 || a.integer[0] > kMaxPeriod ? "period must be an integer from 2 to 715827882" : nullptr;
  }
  explicit Adx(const KernelArgs& a) noexcept : period(a.integer[0]), width(static_cast<double>(a.integer[0])) {}

  void step(State& s, const double* in, double* out) const noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t i = s.bars;
    if (i < 2 * period) s.bars = i + 1;
    const double high = in[0], low = in[1];
    const double up = fp::sub(high, s.prev_high), down = fp::sub(s.prev_low, low);
    const double tr = ta_true_range(high, low, s.prev_close);
    s.prev_high = high;
    s.prev_low = low;
    s.prev_close = in[2];
    out[0] = out[1] = out[2] = nan;
    if (i == 0) return;
    if (i >= period) {
      s.minus_dm = fp::sub(s.minus_dm, s.minus_dm / width);
      s.plus_dm = fp::sub(s.plus_dm, s.plus_dm / width);
    }
    // The move is chosen for its side and +0.0 for the other, which leaves that sum's bits as they
    // are (the sums are +0.0 or more, or NaN): no branch on the bar's direction, which a tick's
    // symbols make unpredictable.
    const bool minus = (down > 0.0) & (up < down), plus = !minus & (up > 0.0) & (up > down);
    s.minus_dm = fp::add(s.minus_dm, fp::Choice::of(minus).pick(down, 0.0));
    s.plus_dm = fp::add(s.plus_dm, fp::Choice::of(plus).pick(up, 0.0));
    s.tr = i >= period ? fp::add(fp::sub(s.tr, s.tr / width), tr) : fp::add(s.tr, tr);
    if (i < period) return;

    double dx = 0.0;
    bool has_dx = false;
    if (s.tr != 0.0) {
      out[2] = 100.0 * (s.minus_dm / s.tr);
      out[1] = 100.0 * (s.plus_dm / s.tr);
      const double sum = fp::add(out[2], out[1]);
      if (sum != 0.0) {
        dx = 100.0 * (std::fabs(fp::sub(out[2], out[1])) / sum);
        has_dx = true;
      }
    } else {
      out[1] = out[2] = 0.0;
    }
    if (i < 2 * period - 1) {
      if (has_dx) s.sum_dx = fp::add(s.sum_dx, dx);
      return;
    }
    if (i == 2 * period - 1) {
      if (has_dx) s.sum_dx = fp::add(s.sum_dx, dx);
      s.adx = s.sum_dx / width;
    } else if (has_dx) {
      s.adx = fp::add(fp::mul(s.adx, width - 1.0), dx) / width;
    }
    out[0] = s.adx;
  }

  int64_t period;
  double width;
};

}  // namespace corvane::kernels
