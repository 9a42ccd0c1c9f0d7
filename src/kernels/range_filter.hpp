// The range filter's step and range_size's differences.
#pragma once

#include "kernels/fp.hpp"

#include <cmath>

namespace corvane::kernels {

// range_size's input to its smoothing: |arr[i] - arr[i - 1]|, and 0.0 at bar 0.
inline double range_difference(double value, double previous) noexcept { return std::fabs(fp::sub(value, previous)); }

// One output row: high band, low band, filter.
struct RangeRow {
  double high_band, low_band, filter;
};

// The filter as computed (NaN included, which the next step compares against) and the last row
// given out: a NaN filter row repeats the row before.
struct RangeFilterState {
  bool started = false;
  double filter = 0.0;
  RangeRow row{0.0, 0.0, 0.0};
};

// The filter follows x only when x leaves the band of half-width r around its previous value.
inline RangeRow range_filter_step(RangeFilterState& s, double x, double r) noexcept {
  if (!s.started) {  // row 0 is [0, 0, x[0]], x[0]'s bits as they are
    s.started = true;
    s.filter = x;
    s.row = {0.0, 0.0, x};
    return s.row;
  }
  const double prev = s.filter;
  double filt = std::isnan(prev) ? 0.0 : prev;
  if (!std::isnan(r)) {
    if (x > prev) {
      const double lower = fp::sub(x, r);
      filt = lower > prev ? lower : prev;
    } else {
      const double upper = fp::add(x, r);
      filt = upper < prev ? upper : prev;
    }
  }
  s.filter = filt;
  if (!std::isnan(filt)) s.row = {fp::add(filt, r), fp::sub(filt, r), filt};
  return s.row;
}

}  // namespace corvane::kernels
