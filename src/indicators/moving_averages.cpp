// The moving averages: ewma and the length-based ema2 and tema3 built on it, and the equal-weight ema.
#include "indicators/indicators.hpp"
#include "module/frame.hpp"
#include "module/numpy_fast.hpp"

namespace corvane {

namespace {

constexpr Param ewma_params[] = {{"series", Kind::Array}, {"alpha", Kind::Double}};

Ref ewma(PyObject* series_obj, double alpha) {
  require_array(series_obj, "ewma", "series");
  View<const float32_t, 1> series(series_obj);
  const int32_t n = length32(series.extent(), "series");

  Ref empty = getattr(CORVANE_GLOBAL(np).get(), names().empty);
  Ref count = py_int(n);
  Ref float32 = getattr(CORVANE_GLOBAL(np).get(), names().float32);
  Ref result = call_kw(empty.get(), {count.get()}, {{names().dtype, float32.get()}});
  result_type_test(result.get());
  View<float32_t, 1> out(result.get());
  out.require(n, "the array np.empty returned");

  const auto series_e = series.elements();
  const auto out_e = out.elements();
  if (n >= 1) std::memcpy(out_e.address(0), series_e.address(0), sizeof(float32_t));  // bits as they are
  const double keep = 1.0 - alpha;
  // The previous result stays in a register: the recurrence is latency-bound, and reading it back from
  // memory would add a store-to-load round trip to every step.
  float32_t previous = n >= 1 ? out_e[0] : 0.0f;
  for (int32_t i = 1; i < n; ++i) {
    previous = static_cast<float32_t>(static_cast<double>(previous) * keep + static_cast<double>(series_e[i]) * alpha);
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

Ref ema2(PyObject* source_obj, double length) {
  require_array(source_obj, "ema2", "source");
  View<const float32_t, 1> source(source_obj);  // validates only; ewma reads the elements

  // Ordered comparison: a NaN length counts as 1, so alpha stays within [0, 1].
  const double clamped = length > 1.0 ? length : 1.0;
  const double alpha = 2.0 / (clamped + 1.0);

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

Ref tema3(PyObject* source_obj, double length) {
  require_array(source_obj, "tema3", "source");
  View<const float32_t, 1> source(source_obj);

  // Three chained passes, each through whatever the namespace binds to ema2 at that moment.
  Ref ema2_fn = CORVANE_GLOBAL(ema2);
  Ref length1 = py_float(length);
  Ref ema1 = call(ema2_fn.get(), {source_obj, length1.get()});
  result_type_test(ema1.get());
  View<const float32_t, 1> ema1_view(ema1.get());

  ema2_fn = CORVANE_GLOBAL(ema2);
  Ref length2 = py_float(length);
  Ref ema2_ = call(ema2_fn.get(), {ema1.get(), length2.get()});
  result_type_test(ema2_.get());
  View<const float32_t, 1> ema2_view(ema2_.get());

  ema2_fn = CORVANE_GLOBAL(ema2);
  Ref length3 = py_float(length);
  Ref ema3 = call(ema2_fn.get(), {ema2_.get(), length3.get()});
  result_type_test(ema3.get());
  View<const float32_t, 1> ema3_view(ema3.get());

  // 3 * (ema1 - ema2_) + ema3 as whole-array operations: one float32 rounding after each.
  Ref d = subtract(ema1.get(), ema2_.get());
  Ref p = multiply(constants().int_3, d.get());
  return add(p.get(), ema3.get());
}

}  // namespace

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
bool numpy_dot_in_place(PyObject* x_obj, PyObject* weights_obj, int32_t period) {
  const NumpyFunctions& numpy = numpy_functions();
  Ref np = CORVANE_GLOBAL(np);
  if (np.get() != numpy.module || !is_plain_float64_vector(x_obj) || !is_plain_float64_vector(weights_obj)) {
    return false;
  }
  Ref dot = getattr(np.get(), names().dot);
  return dot.get() == numpy.dot && PyArray_DIM(reinterpret_cast<PyArrayObject*>(weights_obj), 0) == period &&
         DotWindows::emulation_matches();
}

Ref ema(PyObject* x_obj, int32_t period) {
  require_array(x_obj, "ema", "x");
  View<const double, 1> x(x_obj);
  const int32_t n = length32(x.extent(), "x");

  // Checked before the weights exist: a huge period must not allocate period doubles just to fail.
  const int64_t out_length = int64_t{n} - period + 1;
  if (out_length < 0) {
    raise_format(Loc::current(), PyExc_ValueError,
                 "ema() period %d is longer than len(x) + 1 = %lld", period, static_cast<long long>(n) + 1);
  }

  Ref ones = getattr(CORVANE_GLOBAL(np).get(), names().ones);
  Ref period_int = py_int(period);
  Ref float64 = getattr(CORVANE_GLOBAL(np).get(), names().float64);
  Ref ones_array = call_kw(ones.get(), {period_int.get()}, {{names().dtype, float64.get()}});
  float64.reset();
  Ref weights_obj = check(PyNumber_TrueDivide(ones_array.get(), period_int.get()));
  result_type_test(weights_obj.get());
  View<const double, 1> weights(weights_obj.get());

  Ref empty = getattr(CORVANE_GLOBAL(np).get(), names().empty);
  Ref count = py_int(out_length);
  float64 = getattr(CORVANE_GLOBAL(np).get(), names().float64);
  Ref result = call_kw(empty.get(), {count.get()}, {{names().dtype, float64.get()}});
  result_type_test(result.get());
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
  if (out_length > 0 && numpy_dot_in_place(x_obj, weights_obj.get(), period)) {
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
