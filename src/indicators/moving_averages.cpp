// The moving averages: ewma and the length-based ema2 and tema3 built on it, and the equal-weight ema.
#include "indicators/indicators.hpp"
#include "module/frame.hpp"
#include "module/numpy_fast.hpp"
#include "kernels/ewma.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace corvane {

namespace {

// What each fast path last found numpy's attributes to be, while numpy's dict is unchanged.
NumpyCheckCache ewma_result_check;
NumpyCheckCache tema3_plain_check;
NumpyCheckCache tema3_own_check;
NumpyCheckCache ema_dot_check;
NumpyCheckCache ema_own_check;

constexpr Param ewma_params[] = {{"series", Kind::Array}, {"alpha", Kind::Double}};

using kernels::ewma_step;

// np.empty(n, dtype=np.float32); made through the C API when both attributes are NumPy's own.
Ref float32_result(int32_t n, Loc where = Loc::current()) {
  static SiteCache np_site;
  const NumpyFunctions& numpy = numpy_functions();
  if (numpy_attributes_are_numpys(lookup_global(names().np, np_site, where).get(), ewma_result_check,
                                  {{names().empty, numpy.empty}, {names().float32, numpy.float32}})) {
    return new_array({n}, NPY_FLOAT);
  }
  return numpy_array(names().empty, n, names().float32, where);
}

Ref ewma(PyObject* series_obj, double alpha) {
  require_array(series_obj, "ewma", "series");
  View<const float32_t, 1> series(series_obj);
  const int32_t n = length32(series.extent(), "series");

  Ref result = float32_result(n);
  View<float32_t, 1> out(result.get());
  out.require(n, "the array np.empty returned");

  const auto series_e = series.elements();
  const auto out_e = out.elements();
  if (n >= 1) std::memcpy(out_e.address(0), series_e.address(0), sizeof(float32_t));  // bits as they are
  const double keep = 1.0 - alpha;
  WithoutGil unlocked(n >= kUnlockFrom);
  // The previous result stays in a register: the recurrence is latency-bound, and reading it back from
  // memory would add a store-to-load round trip to every step.
  float32_t previous = n >= 1 ? out_e[0] : 0.0f;
  for (int32_t i = 1; i < n; ++i) {
    previous = ewma_step(previous, series_e[i], keep, alpha);
    out_e.set(i, previous);
  }
  return result;
}

}  // namespace

Signature ewma_signature{"ewma", "corvane.ewma", ewma_params, 2, 2};

CORVANE_FASTCALL_ENTRY(ewma) {
  (void)self;
  return enter(ewma_signature, args, nargs, kwnames,
               [](const Bound& b) { return ewma(b.object[0], b.real[1]); });
}


namespace {

constexpr Param ema2_params[] = {{"source", Kind::Array}, {"length", Kind::Double}};

using kernels::ema2_alpha;  // a NaN length counts as 1, so alpha stays within [0, 1]

Ref ema2(PyObject* source_obj, double length) {
  require_array(source_obj, "ema2", "source");
  View<const float32_t, 1> source(source_obj);  // validates only; ewma reads the elements

  const double alpha = ema2_alpha(length);

  Ref ewma_fn = CORVANE_GLOBAL(ewma);
  Ref alpha_obj = py_float(alpha);
  return call(ewma_fn.get(), {source_obj, alpha_obj.get()});
}

}  // namespace

Signature ema2_signature{"ema2", "corvane.ema2", ema2_params, 2, 2};

CORVANE_FASTCALL_ENTRY(ema2) {
  (void)self;
  return enter(ema2_signature, args, nargs, kwnames,
               [](const Bound& b) { return ema2(b.object[0], b.real[1]); });
}


namespace {

constexpr Param tema3_params[] = {{"source", Kind::Array}, {"length", Kind::Double}};

// True when tema3's passes would reach the module's own ema2 and ewma, with NumPy's own empty and
// float32, on a plain float32 series: the three passes can then run as one sweep with the same bits.
bool passes_are_own_on_plain_series(PyObject* ema2_fn, PyObject* source_obj, const View<const float32_t, 1>& source) {
  const State& s = state();
  if (ema2_fn != s.functions[kEma2] || !is_plain_float32_vector(source_obj) || source.extent() > INT32_MAX) {
    return false;
  }
  if (CORVANE_GLOBAL(ewma).get() != s.functions[kEwma]) return false;
  const NumpyFunctions& numpy = numpy_functions();
  if (!numpy_attributes_are_numpys(CORVANE_GLOBAL(np).get(), tema3_plain_check,
                                   {{names().empty, numpy.empty}, {names().float32, numpy.float32}})) {
    return false;
  }
  return true;
}

// ema1, ema2_ and ema3 in one sweep: tema3's passes, each exactly as ewma computes it.
void chained_passes(const View<const float32_t, 1>& source, double alpha, const View<float32_t, 1>& e1,
                    const View<float32_t, 1>& e2, const View<float32_t, 1>& e3) {
  const Py_ssize_t n = source.extent();
  if (n < 1) return;
  const auto source_e = source.elements();
  const auto e1_e = e1.elements();
  const auto e2_e = e2.elements();
  const auto e3_e = e3.elements();
  const double keep = 1.0 - alpha;
  WithoutGil unlocked(n >= kUnlockFrom);
  float32_t p1 = source_e[0];
  float32_t p2 = p1;
  float32_t p3 = p1;
  e1_e.set(0, p1);
  e2_e.set(0, p2);
  e3_e.set(0, p3);
  for (Py_ssize_t i = 1; i < n; ++i) {
    const float32_t x = source_e[i];
    kernels::tema3_passes<1>(&p1, &p2, &p3, &x, keep, alpha);
    e1_e.set(i, p1);
    e2_e.set(i, p2);
    e3_e.set(i, p3);
  }
}

// 3 * (ema1 - ema2_) + ema3 with one float32 rounding per operation, as NumPy's float32 loops give
// it; false when the arithmetic raised a flag NumPy would report, so that NumPy does it instead.
bool combine_natively(const View<float32_t, 1>& e1, const View<float32_t, 1>& e2, const View<float32_t, 1>& e3,
                      const View<float32_t, 1>& out) {
  const auto e1_e = e1.elements();
  const auto e2_e = e2.elements();
  const auto e3_e = e3.elements();
  const auto out_e = out.elements();
  WithoutGil unlocked(e1.extent() >= kUnlockFrom);
  FpFlagsWatch watch;
  for (Py_ssize_t i = 0; i < e1.extent(); ++i) out_e.set(i, kernels::tema3_combine(e1_e[i], e2_e[i], e3_e[i]));
  return !watch.raised();
}

enum class Sweep { kDone, kFlagRaised, kNanInput };

// The passes and the combination in one sweep, keeping only the result (kernels::tema3_blocks). Two
// different NaNs meeting in the combination are left to NumPy, and so is a flag NumPy would report
// on a series with a NaN input; a flag alone means the combination must be seen to raise it.
Sweep sweep_and_combine(const View<const float32_t, 1>& source, double alpha, const View<float32_t, 1>& out) {
  const Py_ssize_t n = source.extent();
  const auto source_e = source.elements();
  const auto out_e = out.elements();
  WithoutGil unlocked(n >= kUnlockFrom);
  FpFlagsWatch watch;
  const kernels::Tema3Blocks swept = kernels::tema3_blocks(
      n, alpha, [&](int64_t i) { return source_e[i]; }, [&](int64_t i, float32_t v) { out_e.set(i, v); });
  const bool raised = watch.raised();
  if (!swept.whole || (swept.ruled && raised)) return Sweep::kNanInput;
  return raised ? Sweep::kFlagRaised : Sweep::kDone;
}

// True when tema3 called through the namespace would reach the module's own ema2 and ewma with NumPy's
// own empty and float32: its single sweep then stands for the three passes (see tema3).
bool tema3_passes_are_own() {
  const State& s = state();
  if (CORVANE_GLOBAL(ema2).get() != s.functions[kEma2] || CORVANE_GLOBAL(ewma).get() != s.functions[kEwma]) {
    return false;
  }
  const NumpyFunctions& numpy = numpy_functions();
  return numpy_attributes_are_numpys(CORVANE_GLOBAL(np).get(), tema3_own_check,
                                     {{names().empty, numpy.empty}, {names().float32, numpy.float32}});
}

Ref tema3(PyObject* source_obj, double length) {
  require_array(source_obj, "tema3", "source");
  View<const float32_t, 1> source(source_obj);

  Ref ema2_fn = CORVANE_GLOBAL(ema2);
  Ref ema1, ema2_, ema3;
  bool passes_done = false;
  if (passes_are_own_on_plain_series(ema2_fn.get(), source_obj, source)) {
    const npy_intp n = source.extent();
    const double alpha = ema2_alpha(length);
    Ref result = new_array({n}, NPY_FLOAT);
    const Sweep outcome = sweep_and_combine(source, alpha, View<float32_t, 1>(result.get()));
    if (outcome == Sweep::kDone) return result;
    if (outcome == Sweep::kFlagRaised) {
      // The passes are kept, so that only the combination is redone, by NumPy if it raises again.
      ema1 = new_array({n}, NPY_FLOAT);
      ema2_ = new_array({n}, NPY_FLOAT);
      ema3 = new_array({n}, NPY_FLOAT);
      View<float32_t, 1> e1(ema1.get()), e2(ema2_.get()), e3(ema3.get());
      chained_passes(source, alpha, e1, e2, e3);
      if (combine_natively(e1, e2, e3, View<float32_t, 1>(result.get()))) return result;
      passes_done = true;
    }
  }
  if (!passes_done) {
    // Three chained passes, each through whatever the namespace binds to ema2 at that moment.
    Ref length1 = py_float(length);
    ema1 = call(ema2_fn.get(), {source_obj, length1.get()});
    result_type_test(ema1.get());
    View<const float32_t, 1> ema1_view(ema1.get());

    ema2_fn = CORVANE_GLOBAL(ema2);
    Ref length2 = py_float(length);
    ema2_ = call(ema2_fn.get(), {ema1.get(), length2.get()});
    result_type_test(ema2_.get());
    View<const float32_t, 1> ema2_view(ema2_.get());

    ema2_fn = CORVANE_GLOBAL(ema2);
    Ref length3 = py_float(length);
    ema3 = call(ema2_fn.get(), {ema2_.get(), length3.get()});
    result_type_test(ema3.get());
    View<const float32_t, 1> ema3_view(ema3.get());
  }

  // 3 * (ema1 - ema2_) + ema3 as whole-array operations: one float32 rounding after each.
  Ref d = subtract(ema1.get(), ema2_.get());
  Ref p = multiply(constants().int_3, d.get());
  return add(p.get(), ema3.get());
}

}  // namespace

bool tema3_is_one_sweep() { return tema3_passes_are_own(); }

Signature tema3_signature{"tema3", "corvane.tema3", tema3_params, 2, 2};

CORVANE_FASTCALL_ENTRY(tema3) {
  (void)self;
  return enter(tema3_signature, args, nargs, kwnames,
               [](const Bound& b) { return tema3(b.object[0], b.real[1]); });
}


namespace {

constexpr Param ema_params[] = {{"x", Kind::Array}, {"period", Kind::Int}};

// Equal weights of 1/period; each window is one np.dot of a slice of x with them.
// True when np.dot, looked up now, is NumPy's own and both operands are plain float64 vectors:
// the windows can then go straight to the routine np.dot itself uses, with the same bits.
bool np_dot_is_numpys_on_plain_vectors(PyObject* x_obj, PyObject* weights_obj, const View<const double, 1>& weights,
                        int32_t period) {
  return is_plain_float64_vector(x_obj) && is_plain_float64_vector(weights_obj) && weights.extent() == period &&
         numpy_attributes_are_numpys(CORVANE_GLOBAL(np).get(), ema_dot_check, {{names().dot, numpy_functions().dot}}) &&
         DotWindows::emulation_matches();
}

// True when np.ones, np.float64, np.empty and np.dot are NumPy's own and x is a plain float64
// vector: the weights np.ones(period) / period and the result np.empty would make are then plain
// arrays that nothing else sees, so they are made here and the windows summed as np.dot sums them.
bool own_ema_on_plain_vector(PyObject* x_obj) {
  if (!is_plain_float64_vector(x_obj)) return false;
  const NumpyFunctions& numpy = numpy_functions();
  return numpy_attributes_are_numpys(CORVANE_GLOBAL(np).get(), ema_own_check,
                                     {{names().ones, numpy.ones}, {names().float64, numpy.float64},
                                      {names().empty, numpy.empty}, {names().dot, numpy.dot}}) &&
         DotWindows::emulation_matches();
}

Ref ema(PyObject* x_obj, int32_t period) {
  require_array(x_obj, "ema", "x");
  View<const double, 1> x(x_obj);
  const int32_t n = length32(x.extent(), "x");

  // Checked before the weights exist: a huge period must not allocate period doubles just to fail.
  const int64_t out_length = int64_t{n} - period + 1;
  if (out_length < 0) {
    raise_format(PyExc_ValueError,
                 "ema() period %d is longer than len(x) + 1 = %lld", period, static_cast<long long>(n) + 1);
  }

  if (period >= 1 && own_ema_on_plain_vector(x_obj)) {
    Ref result = new_array({out_length}, NPY_DOUBLE);
    auto* out = reinterpret_cast<double*>(PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get())));
    const auto x_e = x.elements();
    FpFlagsWatch watch;
    {
      WithoutGil unlocked(out_length * period >= (int64_t{1} << 14));
      kernels::window_means(double_dot(), x_e.base, x_e.stride0, period, out_length, out);
    }
    // A flag NumPy would report: the path below redoes the windows and lets np.dot report it.
    if (!watch.raised()) return result;
  }

  Ref ones = getattr(CORVANE_GLOBAL(np).get(), names().ones);
  Ref period_int = py_int(period);
  Ref float64 = getattr(CORVANE_GLOBAL(np).get(), names().float64);
  Ref ones_array = call_kw(ones.get(), {period_int.get()}, {{names().dtype, float64.get()}});
  float64.reset();
  Ref weights_obj = check(PyNumber_TrueDivide(ones_array.get(), period_int.get()));
  result_type_test(weights_obj.get());
  View<const double, 1> weights(weights_obj.get());

  Ref result = numpy_array(names().empty, out_length, names().float64);
  View<double, 1> out(result.get());
  out.require(out_length, "the array np.empty returned");

  // np.dot(x[i:i + period], weights), looked up and called as written.
  auto window_mean = [&](int64_t i) {
    Ref dot = getattr(CORVANE_GLOBAL(np).get(), names().dot);
    Ref start = py_int(i);
    Ref stop = py_int(i + period);
    Ref window_slice = py_slice(start.get(), stop.get(), Py_None);
    Ref window = get_item(x_obj, window_slice.get());
    Ref mean = call(dot.get(), {window.get(), weights_obj.get()});
    return to_double(mean.get());
  };
  // Batches read ahead of the window being stored: only when the result shares no memory with x
  // (a replaced np.empty could hand out a view of it) do they give what the window-by-window order does.
  auto span = [](const char* base, Py_ssize_t stride, int64_t count) {
    const char* last = base + (count - 1) * stride;
    return std::pair{std::min(base, last), std::max(base, last) + sizeof(double)};
  };
  const auto x_e = x.elements();
  const auto [x_lo, x_hi] = span(x_e.base, x_e.stride0, n);
  const auto [out_lo, out_hi] = span(out.elements().base, out.elements().stride0, out_length);
  const bool shares_memory = n > 0 && out_length > 0 && x_lo < out_hi && out_lo < x_hi;
  if (out_length > 0 && !shares_memory && np_dot_is_numpys_on_plain_vectors(x_obj, weights_obj.get(), weights, period)) {
    // Batches of windows, with the lock released for a long sweep. A batch that raised a
    // floating-point flag is redone window by window afterwards, in order, so that each window that
    // raised one goes through np.dot and NumPy reports it.
    DotWindows windows(x_obj, weights_obj.get());
    constexpr int64_t kBatch = 768;  // a multiple of the kernel's widest group (96 windows)
    std::vector<int64_t> flagged;
    const auto out_e = out.elements();
    const bool out_contiguous = out_e.stride0 == static_cast<Py_ssize_t>(sizeof(double)) &&
                                reinterpret_cast<uintptr_t>(out_e.base) % alignof(double) == 0;
    auto sweep = [&] {
      double means[kBatch];
      for (int64_t i = 0; i < out_length; i += kBatch) {
        const int64_t count = std::min(kBatch, out_length - i);
        double* to = out_contiguous ? reinterpret_cast<double*>(out_e.address(i)) : means;
        if (!windows.windows(i, count, to)) {
          flagged.push_back(i);
        } else if (!out_contiguous) {
          for (int64_t k = 0; k < count; ++k) out_e.set(i + k, means[k]);
        }
      }
    };
    if (out_length * std::max<int64_t>(period, 1) >= (int64_t{1} << 14)) {
      WithoutGil unlocked;
      sweep();
    } else {
      sweep();
    }
    for (const int64_t start : flagged) {
      for (int64_t i = start; i < std::min(start + kBatch, out_length); ++i) {
        double mean;
        if (!windows.window(i, mean)) mean = window_mean(i);  // NumPy reports the flag it raised
        out.set(i, mean);
      }
    }
  } else if (out_length > 0 && np_dot_is_numpys_on_plain_vectors(x_obj, weights_obj.get(), weights, period)) {
    DotWindows windows(x_obj, weights_obj.get());
    for (int64_t i = 0; i < out_length; ++i) {
      double mean;
      if (!windows.window(i, mean)) mean = window_mean(i);  // NumPy reports the flag it raised
      out.set(i, mean);
    }
  } else {
    for (int64_t i = 0; i < out_length; ++i) out.set(i, window_mean(i));
  }
  return result;
}

}  // namespace

Signature ema_signature{"ema", "corvane.ema", ema_params, 2, 2};

CORVANE_FASTCALL_ENTRY(ema) {
  (void)self;
  return enter(ema_signature, args, nargs, kwnames,
               [](const Bound& b) { return ema(b.object[0], b.integer[1]); });
}

}  // namespace corvane
