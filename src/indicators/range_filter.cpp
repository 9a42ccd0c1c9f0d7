// The range filter: the smoothed range of a series, the filter that holds within it, and the swing
// indicator that chains the two.
#include "indicators/indicators.hpp"
#include "module/frame.hpp"
#include "module/numpy_fast.hpp"
#include "kernels/range_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace corvane {

namespace {

// What each fast path last found numpy's attributes to be, while numpy's dict is unchanged.
NumpyCheckCache range_size_chain_check;
NumpyCheckCache range_filter_check;

constexpr Param range_size_params[] = {{"arr", Kind::Array}, {"range_period", Kind::Int}, {"range_multiplier", Kind::Double}};

// The longest range_period whose chain runs in chunks (its buffers hold about 3 periods per chunk).
constexpr int32_t kChainMaxPeriod = 1 << 16;

// True when range_size's two ema calls would reach the module's own ema, on arrays made by NumPy's
// own empty, with NumPy's own ones, float64, dot and nan, and would succeed: the chain can then run
// in chunks, without its four intermediate arrays (fresh pages are a large part of a long call).
// A NaN multiplier is left to NumPy, whose choice between two NaN operands is its own.
bool own_chain(int32_t n, int32_t range_period, double range_multiplier) {
  if (range_period < 1 || range_period > kChainMaxPeriod || std::isnan(range_multiplier)) return false;
  if (int64_t{n} - 3 * int64_t{range_period} + 3 < 0) return false;  // no window at all still succeeds
  if (CORVANE_GLOBAL(ema).get() != state().functions[kEma]) return false;
  const NumpyFunctions& numpy = numpy_functions();
  return numpy_attributes_are_numpys(CORVANE_GLOBAL(np).get(), range_size_chain_check,
                                     {{names().empty, numpy.empty}, {names().float64, numpy.float64},
                                      {names().ones, numpy.ones}, {names().dot, numpy.dot}, {names().nan, numpy.nan}}) &&
         DotWindows::emulation_matches();
}

// range_size as the chain computes it, chunk by chunk: each chunk recomputes the differences and
// first-ema windows its second-ema windows read, and every window has the bits ema gives it. False
// when the arithmetic raised a flag NumPy would report; the chain then runs as written.
bool chained_range_size(const View<const double, 1>& arr, int32_t n, int32_t range_period, double range_multiplier,
                        double pad_value, double* out) {
  const int64_t p = range_period;
  const int64_t q = 2 * p - 1;
  const int64_t windows = int64_t{n} - p - q + 2;
  const int64_t pad = int64_t{n} - windows;
  constexpr int64_t kChunk = 8192;
  const int64_t chunk = std::min(kChunk, windows);
  std::vector<double> diff(static_cast<size_t>(chunk + q + p - 2)), first(static_cast<size_t>(chunk + q - 1));
  const kernels::DotFunction dot = double_dot();
  const auto arr_e = arr.elements();
  WithoutGil unlocked(n >= kUnlockFrom);
  FpFlagsWatch watch;
  for (int64_t i = 0; i < pad; ++i) std::memcpy(out + i, &pad_value, sizeof(double));
  for (int64_t j0 = 0; j0 < windows; j0 += kChunk) {
    const int64_t count = std::min(kChunk, windows - j0);
    const int64_t diffs = count + q + p - 2;
    for (int64_t k = 0; k < diffs; ++k) {
      const int64_t i = j0 + k;
      diff[static_cast<size_t>(k)] = i == 0 ? 0.0 : kernels::range_difference(arr_e[i], arr_e[i - 1]);
    }
    own_ema_windows(dot, diff.data(), p, count + q - 1, first.data());
    double* to = out + pad + j0;
    own_ema_windows(dot, first.data(), q, count, to);
    for (int64_t k = 0; k < count; ++k) to[k] = to[k] * range_multiplier;
  }
  return !watch.raised();
}

// Absolute first differences, smoothed by ema twice, scaled and NaN-padded to the input's length.
Ref range_size(PyObject* arr_obj, int32_t range_period, double range_multiplier) {
  require_array(arr_obj, "range_size", "arr");
  View<const double, 1> arr(arr_obj);
  const int32_t n = length32(arr.extent(), "arr");

  if (own_chain(n, range_period, range_multiplier)) {
    Ref result = new_array({n}, NPY_DOUBLE);
    const double pad_value = PyFloat_AsDouble(numpy_functions().nan);
    if (pad_value == -1.0 && PyErr_Occurred()) fail();
    double* out = reinterpret_cast<double*>(PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get())));
    if (chained_range_size(arr, n, range_period, range_multiplier, pad_value, out)) return result;
  }

  Ref arr_diff_abs_obj = numpy_array(names().empty, n, names().float64);
  View<double, 1> arr_diff_abs(arr_diff_abs_obj.get());
  arr_diff_abs.require(n, "the array np.empty returned");

  const auto arr_e = arr.elements();
  const auto arr_diff_abs_e = arr_diff_abs.elements();
  if (n >= 1) arr_diff_abs_e.set(0, 0.0);
  {
    WithoutGil unlocked;
    for (int32_t i = 1; i < n; ++i) arr_diff_abs_e.set(i, kernels::range_difference(arr_e[i], arr_e[i - 1]));
  }

  Ref ema_fn = CORVANE_GLOBAL(ema);
  Ref first_period = py_int(range_period);
  Ref first_ema_obj = call(ema_fn.get(), {arr_diff_abs_obj.get(), first_period.get()});
  ema_fn.reset();
  result_type_test(first_ema_obj.get());
  View<const double, 1> first_ema(first_ema_obj.get());

  // 64-bit: 2 * range_period - 1 must not wrap; ema itself refuses a period out of its range.
  ema_fn = CORVANE_GLOBAL(ema);
  Ref second_period = py_int(2 * int64_t{range_period} - 1);
  Ref second_ema_obj = call(ema_fn.get(), {first_ema_obj.get(), second_period.get()});
  result_type_test(second_ema_obj.get());
  View<const double, 1> second_ema(second_ema_obj.get());

  const int64_t pad_length = int64_t{n} - second_ema.extent();

  Ref result = numpy_array(names().empty, n, names().float64);
  View<const double, 1> result_view(result.get());

  Ref pad_value = getattr(CORVANE_GLOBAL(np).get(), names().nan);
  Ref pad_stop = py_int(pad_length);
  Ref head = py_slice(Py_None, pad_stop.get(), Py_None);
  set_item(result.get(), head.get(), pad_value.get());

  Ref multiplier = py_float(range_multiplier);
  Ref scaled = multiply(second_ema_obj.get(), multiplier.get());
  Ref tail = py_slice(pad_stop.get(), Py_None, Py_None);
  set_item(result.get(), tail.get(), scaled.get());
  return result;
}

constexpr Param range_filter_params[] = {{"x", Kind::Array}, {"r", Kind::Array}};

// The recurrence into three rows of n doubles (strides in bytes). Each step touches only the views
// and the rows, so it runs without the interpreter lock. A NaN filter value repeats the row before it
// (the stored filter, NaN included, is what the next step compares against). Element 0 of the bands
// is left as np.zeros made it; the filter's is x[0], bits as they are.
void filter_rows(const View<const double, 1>& x, const View<const double, 1>& r, int32_t n, char* hi, char* lo,
                 char* filt, Py_ssize_t hi_stride, Py_ssize_t lo_stride, Py_ssize_t filt_stride, bool unlock) {
  if (n < 1) return;
  const auto x_e = x.elements();
  const auto r_e = r.elements();
  WithoutGil unlocked(unlock);
  kernels::RangeFilterState filter;
  kernels::range_filter_step(filter, x_e[0], r_e[0]);
  std::memcpy(filt, x_e.address(0), sizeof(double));
  for (int32_t i = 1; i < n; ++i) {
    const kernels::RangeRow row = kernels::range_filter_step(filter, x_e[i], r_e[i]);
    std::memcpy(hi + i * hi_stride, &row.high_band, sizeof(double));
    std::memcpy(lo + i * lo_stride, &row.low_band, sizeof(double));
    std::memcpy(filt + i * filt_stride, &row.filter, sizeof(double));
  }
}
void filter_rows(const View<const double, 1>& x, const View<const double, 1>& r, int32_t n, char* hi, char* lo,
                 char* filt, Py_ssize_t stride) {
  const double zero = 0.0;  // what np.zeros would have left in element 0 of the bands
  if (n >= 1) {
    std::memcpy(hi, &zero, sizeof zero);
    std::memcpy(lo, &zero, sizeof zero);
  }
  filter_rows(x, r, n, hi, lo, filt, stride, stride, stride, n >= kUnlockFrom);
}

// The filter follows x only when x leaves the band of half-width r[i] around its previous value.
Ref range_filter(PyObject* x_obj, PyObject* r_obj) {
  require_array(x_obj, "range_filter", "x");
  require_array(r_obj, "range_filter", "r");
  View<const double, 1> x(x_obj);
  View<const double, 1> r(r_obj);
  const int32_t n = length32(x.extent(), "x");
  r.require(n, "r");

  // With NumPy's own zeros and vstack the three rows are made where vstack would put them, and the
  // result is that stacked array's transpose, as NumPy would build it. The rows are then written
  // through the stacked array's own memory: no row object is needed.
  const NumpyFunctions& numpy = numpy_functions();
  Ref stacked;
  if (numpy_attributes_are_numpys(CORVANE_GLOBAL(np).get(), range_filter_check, {{names().zeros, numpy.zeros},
                                                             {names().vstack, numpy.vstack},
                                                             {names().float64, numpy.float64}})) {
    stacked = new_array({3, n}, NPY_DOUBLE);
    char* rows = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(stacked.get()));
    filter_rows(x, r, n, rows, rows + int64_t{n} * 8, rows + 2 * int64_t{n} * 8, 8);
    return check(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(stacked.get()), nullptr));
  }
  auto work_array = [&](int) { return numpy_array(names().zeros, n, names().float64); };
  Ref range_filt_obj = work_array(2);
  View<double, 1> range_filt(range_filt_obj.get());
  range_filt.require(n, "the array np.zeros returned");
  Ref hi_band_obj = work_array(0);
  View<double, 1> hi_band(hi_band_obj.get());
  hi_band.require(n, "the array np.zeros returned");
  Ref lo_band_obj = work_array(1);
  View<double, 1> lo_band(lo_band_obj.get());
  lo_band.require(n, "the array np.zeros returned");

  filter_rows(x, r, n, hi_band.elements().base, lo_band.elements().base, range_filt.elements().base,
              hi_band.elements().stride0, lo_band.elements().stride0, range_filt.elements().stride0, true);

  {
    Ref vstack = getattr(CORVANE_GLOBAL(np).get(), names().vstack);
    Ref columns = py_tuple({hi_band_obj.get(), lo_band_obj.get(), range_filt_obj.get()});
    stacked = call(vstack.get(), {columns.get()});
  }
  return getattr(stacked.get(), names().T);
}

constexpr Param sarvinto_swing_params[] = {{"arr", Kind::Array}, {"swing_period", Kind::Int}, {"swing_multiplier", Kind::Double}};

// range_filter(arr, range_size(arr, swing_period, swing_multiplier)), both looked up by name.
Ref sarvinto_swing(PyObject* arr_obj, int32_t swing_period, double swing_multiplier) {
  require_array(arr_obj, "sarvinto_swing", "arr");
  View<const double, 1> arr(arr_obj);

  Ref range_size_fn = CORVANE_GLOBAL(range_size);
  Ref period = py_int(swing_period);
  Ref multiplier = py_float(swing_multiplier);
  Ref smrng_obj = call(range_size_fn.get(), {arr_obj, period.get(), multiplier.get()});
  result_type_test(smrng_obj.get());
  View<const double, 1> smrng(smrng_obj.get());

  Ref range_filter_fn = CORVANE_GLOBAL(range_filter);
  return call(range_filter_fn.get(), {arr_obj, smrng_obj.get()});
}

}  // namespace

Signature range_size_signature{"range_size", "corvane.range_size", range_size_params, 3, 3};

CORVANE_FASTCALL_ENTRY(range_size) {
  (void)self;
  return enter(range_size_signature, args, nargs, kwnames,
               [](const Bound& b) { return range_size(b.object[0], b.integer[1], b.real[2]); });
}

Signature range_filter_signature{"range_filter", "corvane.range_filter", range_filter_params, 2, 2};

CORVANE_FASTCALL_ENTRY(range_filter) {
  (void)self;
  return enter(range_filter_signature, args, nargs, kwnames,
               [](const Bound& b) { return range_filter(b.object[0], b.object[1]); });
}

Signature sarvinto_swing_signature{"sarvinto_swing", "corvane.sarvinto_swing", sarvinto_swing_params, 3, 3};

CORVANE_FASTCALL_ENTRY(sarvinto_swing) {
  (void)self;
  return enter(sarvinto_swing_signature, args, nargs, kwnames,
               [](const Bound& b) { return sarvinto_swing(b.object[0], b.integer[1], b.real[2]); });
}

}  // namespace corvane
