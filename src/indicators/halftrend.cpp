#include "indicators/indicators.hpp"
#include "module/frame.hpp"

namespace corvane {

namespace {
constexpr Param halftrend_params[] = {{"high", Kind::Array}, {"low", Kind::Array}, {"close", Kind::Array}, {"tr", Kind::Array}, {"amplitude", Kind::Int, 0.0, 2}, {"channel_deviation", Kind::Double, 2.0, 0}};
}  // namespace

Signature halftrend_signature{"halftrend", "corvane.halftrend", halftrend_params, 6, 4};

// Not built yet.
CORVANE_FASTCALL_ENTRY(halftrend) {
  (void)self;
  return enter(halftrend_signature, args, nargs, kwnames, [](const Bound&) -> Ref {
    raise(PyExc_NotImplementedError, "halftrend is not implemented yet");
  });
}

}  // namespace corvane
