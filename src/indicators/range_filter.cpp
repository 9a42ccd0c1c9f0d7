#include "indicators/indicators.hpp"
#include "module/frame.hpp"

namespace corvane {

namespace {
constexpr Param range_size_params[] = {{"arr", Kind::Array}, {"range_period", Kind::Int}, {"range_multiplier", Kind::Double}};
}  // namespace

Signature range_size_signature{"range_size", "corvane.range_size", range_size_params, 3, 3};

// Not built yet.
CORVANE_FASTCALL_ENTRY(range_size) {
  (void)self;
  return enter(range_size_signature, args, nargs, kwnames, [](const Bound&) -> Ref {
    raise(PyExc_NotImplementedError, "range_size is not implemented yet");
  });
}


namespace {
constexpr Param range_filter_params[] = {{"x", Kind::Array}, {"r", Kind::Array}};
}  // namespace

Signature range_filter_signature{"range_filter", "corvane.range_filter", range_filter_params, 2, 2};

// Not built yet.
CORVANE_FASTCALL_ENTRY(range_filter) {
  (void)self;
  return enter(range_filter_signature, args, nargs, kwnames, [](const Bound&) -> Ref {
    raise(PyExc_NotImplementedError, "range_filter is not implemented yet");
  });
}


namespace {
constexpr Param sarvinto_swing_params[] = {{"arr", Kind::Array}, {"swing_period", Kind::Int}, {"swing_multiplier", Kind::Double}};
}  // namespace

Signature sarvinto_swing_signature{"sarvinto_swing", "corvane.sarvinto_swing", sarvinto_swing_params, 3, 3};

// Not built yet.
CORVANE_FASTCALL_ENTRY(sarvinto_swing) {
  (void)self;
  return enter(sarvinto_swing_signature, args, nargs, kwnames, [](const Bound&) -> Ref {
    raise(PyExc_NotImplementedError, "sarvinto_swing is not implemented yet");
  });
}

}  // namespace corvane
