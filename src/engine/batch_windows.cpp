// The equal-weight windows in batch (ema, range_size) and the range filter: np.dot(x[i:i + p], w)
// as NumPy computes it for float64 vectors, through the shared window-dot kernel.
#include "engine/batch_drivers.hpp"
#include "kernels/fp.hpp"
#include "kernels/range_filter.hpp"
#include "kernels/window_dot.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace corvane::engine::batch {

namespace k = corvane::kernels;

namespace {

// Writes the len(x) - p + 1 window means of x (read through its stride) into out(i, value): the
// shared window-dot kernel, which gives np.dot's bits (a replica of the BLAS's order where it is
// verified, the dot function per window otherwise). `buffer` is scratch for the results.
template <class Out>
void dot_windows(const char* x, int64_t x_stride, int64_t n, const double* w, int64_t p, Out&& out,
                 std::vector<double>& buffer) {
  const int64_t count = n - p + 1;
  if (count <= 0) return;
  buffer.resize(static_cast<size_t>(count));
  k::window_dots(numpy_functions().double_dot, x, static_cast<std::intptr_t>(x_stride),
                 reinterpret_cast<const char*>(w), sizeof(double), static_cast<std::intptr_t>(p),
                 static_cast<std::intptr_t>(count), buffer.data());
  // Read through a local pointer: `buffer` is thread-local, and a store through `out` could otherwise
  // make the compiler look it up again for every element.
  const double* values = buffer.data();
  for (int64_t i = 0; i < count; ++i) out(i, values[i]);
}

thread_local std::vector<double> scratch_window, scratch_a, scratch_b, scratch_c;

// A row the window kernel can write directly: contiguous, aligned doubles (a fresh result's or a
// caller's C-ordered buffer).
bool direct(const Row& r) noexcept {
  return r.stride == sizeof(double) && reinterpret_cast<uintptr_t>(r.data) % alignof(double) == 0;
}

}  // namespace

void ema_row(const Row x, const Row o, const Weights& w) {
  const int64_t count = x.length - w.length + 1;
  if (count > 0 && direct(o)) {
    // A row of the fresh result, contiguous: the windows go straight into it.
    k::window_dots(numpy_functions().double_dot, x.data, static_cast<std::intptr_t>(x.stride),
                   reinterpret_cast<const char*>(w.data), sizeof(double), static_cast<std::intptr_t>(w.length),
                   static_cast<std::intptr_t>(count), reinterpret_cast<double*>(o.data));
    return;
  }
  dot_windows(x.data, x.stride, x.length, w.data, w.length, [&](int64_t i, double v) { store(o, i, v); },
              scratch_window);
}

// range_size of one series into `out` (n elements), with the two weight vectors of its smoothings.
// The second smoothing's windows go straight into the result row where it is contiguous and are
// scaled there; only the differences and the first smoothing live in scratch.
void range_size_row(const Row in, const Row out, const Weights& w1, const Weights& w2, double multiplier) {
  const int64_t n = in.length;
  const int64_t p = w1.length, q = w2.length;
  const int64_t first_count = n - p + 1;
  const int64_t second_count = first_count - q + 1;
  const int64_t pad = n - second_count;
  const double nan = std::numeric_limits<double>::quiet_NaN();  // np.nan's bits
  const k::DotFunction dot = numpy_functions().double_dot;
  // Local pointers to the thread-local scratch, as in dot_windows.
  scratch_a.resize(static_cast<size_t>(n));
  double* const differences = scratch_a.data();
  if (n >= 1) differences[0] = 0.0;
  if (in.stride == sizeof(double)) {
    // Contiguous: the rule without branches, so the loop runs in SIMD lanes (the same bits).
    const char* const x = in.data;
    for (int64_t i = 1; i < n; ++i) {
      double value, previous;
      std::memcpy(&value, x + i * sizeof(double), sizeof value);
      std::memcpy(&previous, x + (i - 1) * sizeof(double), sizeof previous);
      differences[i] = std::fabs(k::fp::Select::sub(value, previous));
    }
  } else {
    double previous = n >= 1 ? load<double>(in, 0) : 0.0;
    for (int64_t i = 1; i < n; ++i) {
      const double value = load<double>(in, i);
      differences[i] = k::range_difference(value, previous);
      previous = value;
    }
  }
  scratch_b.resize(static_cast<size_t>(std::max<int64_t>(first_count, 0)));
  double* const smoothed = scratch_b.data();
  if (first_count > 0) {
    k::window_dots(dot, reinterpret_cast<const char*>(differences), sizeof(double),
                   reinterpret_cast<const char*>(w1.data), sizeof(double), static_cast<std::intptr_t>(p),
                   static_cast<std::intptr_t>(first_count), smoothed);
  }
  if (direct(out)) {
    double* const row = reinterpret_cast<double*>(out.data);
    for (int64_t i = 0; i < pad; ++i) row[i] = nan;
    if (second_count <= 0) return;
    double* const to = row + pad;
    k::window_dots(dot, reinterpret_cast<const char*>(smoothed), sizeof(double),
                   reinterpret_cast<const char*>(w2.data), sizeof(double), static_cast<std::intptr_t>(q),
                   static_cast<std::intptr_t>(second_count), to);
    for (int64_t i = 0; i < second_count; ++i) to[i] = k::fp::Select::mul(to[i], multiplier);
    return;
  }
  for (int64_t i = 0; i < pad; ++i) store(out, i, nan);
  dot_windows(reinterpret_cast<const char*>(smoothed), sizeof(double), first_count, w2.data, q,
              [out, pad, multiplier](int64_t i, double v) { store(out, pad + i, k::fp::Select::mul(v, multiplier)); },
              scratch_window);
}

namespace {

void range_filter_row(const Row x, const Row r, const Row hi, const Row lo, const Row filt) noexcept {
  k::RangeFilterState state;
  for (int64_t i = 0; i < x.length; ++i) {
    const k::RangeRow row = k::range_filter_step(state, load<double>(x, i), i == 0 ? 0.0 : load<double>(r, i));
    store(hi, i, row.high_band);
    store(lo, i, row.low_band);
    store(filt, i, row.filter);
  }
}

// The range filter over one unit, series by series: its step is a short chain of compares and
// selects, which runs faster alone than through lanes (measured). `range_of(l, s)` gives the range
// row of the unit's series l (series s).
template <class RangeOf>
void filter_unit(const Plan& plan, const Unit& unit, const Rows& x, const Rows& hi, const Rows& lo,
                       const Rows& filt, RangeOf&& range_of) {
  for (uint32_t l = 0; l < unit.count; ++l) {
    const uint32_t s = plan.order[unit.first + l];
    range_filter_row(x[s], range_of(l, s), hi[s], lo[s], filt[s]);
  }
}

}  // namespace

void range_filter_unit(const Plan& plan, const Unit& unit, const Rows& x, const Rows& r, const Rows& hi,
                       const Rows& lo, const Rows& filt) {
  filter_unit(plan, unit, x, hi, lo, filt, [&](uint32_t, uint32_t s) { return r[s]; });
}

void swing_unit(const Plan& plan, const Unit& unit, const Rows& x, const Weights& w1, const Weights& w2,
                double multiplier, const Rows& hi, const Rows& lo, const Rows& filt) {
  const int64_t n = x[plan.order[unit.first]].length;
  std::vector<double>& ranges = scratch_c;  // the unit's ranges, one row per series
  ranges.resize(static_cast<size_t>(n) * unit.count);
  auto range_row = [&](uint32_t l) {
    return Row{reinterpret_cast<char*>(ranges.data() + static_cast<size_t>(n) * l), sizeof(double), n};
  };
  for (uint32_t l = 0; l < unit.count; ++l) range_size_row(x[plan.order[unit.first + l]], range_row(l), w1, w2, multiplier);
  filter_unit(plan, unit, x, hi, lo, filt, [&](uint32_t l, uint32_t) { return range_row(l); });
}

}  // namespace corvane::engine::batch
