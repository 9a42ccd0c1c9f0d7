// The moving averages: ewma and the length-based ema2 and tema3 built on it, and the equal-weight ema.
#include "indicators/indicators.hpp"
#include "module/frame.hpp"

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

  if (n >= 1) std::memcpy(out.address(0), series.address(0), sizeof(float32_t));  // bits as they are
  const double keep = 1.0 - alpha;
  // The previous result stays in a register: the recurrence is latency-bound, and reading it back from
  // memory would add a store-to-load round trip to every step.
  float32_t previous = n >= 1 ? out[0] : 0.0f;
  for (int32_t i = 1; i < n; ++i) {
    previous = static_cast<float32_t>(static_cast<double>(previous) * keep + static_cast<double>(series[i]) * alpha);
    out.set(i, previous);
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
}  // namespace

Signature ema2_signature{"ema2", "corvane.ema2", ema2_params, 2, 2};

// Not built yet.
CORVANE_FASTCALL_ENTRY(ema2) {
  (void)self;
  return enter(ema2_signature, args, nargs, kwnames, [](const Bound&) -> Ref {
    raise(PyExc_NotImplementedError, "ema2 is not implemented yet");
  });
}


namespace {
constexpr Param tema3_params[] = {{"source", Kind::Array}, {"length", Kind::Double}};
}  // namespace

Signature tema3_signature{"tema3", "corvane.tema3", tema3_params, 2, 2};

// Not built yet.
CORVANE_FASTCALL_ENTRY(tema3) {
  (void)self;
  return enter(tema3_signature, args, nargs, kwnames, [](const Bound&) -> Ref {
    raise(PyExc_NotImplementedError, "tema3 is not implemented yet");
  });
}


namespace {
constexpr Param ema_params[] = {{"x", Kind::Array}, {"period", Kind::Int}};
}  // namespace

Signature ema_signature{"ema", "corvane.ema", ema_params, 2, 2};

// Not built yet.
CORVANE_FASTCALL_ENTRY(ema) {
  (void)self;
  return enter(ema_signature, args, nargs, kwnames, [](const Bound&) -> Ref {
    raise(PyExc_NotImplementedError, "ema is not implemented yet");
  });
}

}  // namespace corvane
