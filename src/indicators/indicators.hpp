// The module's functions: their parameter tables and entries, bound into the namespace at start-up.
#pragma once

#include "module/binding.hpp"

namespace corvane {

extern Signature ewma_signature;
extern Signature ema2_signature;
extern Signature tema3_signature;
extern Signature halftrend_signature;
extern Signature ema_signature;
extern Signature range_size_signature;
extern Signature range_filter_signature;
extern Signature sarvinto_swing_signature;

CORVANE_FASTCALL_ENTRY(ewma);
CORVANE_FASTCALL_ENTRY(ema2);
CORVANE_FASTCALL_ENTRY(tema3);
CORVANE_FASTCALL_ENTRY(halftrend);
CORVANE_FASTCALL_ENTRY(ema);
CORVANE_FASTCALL_ENTRY(range_size);
CORVANE_FASTCALL_ENTRY(range_filter);
CORVANE_FASTCALL_ENTRY(sarvinto_swing);

// True when tema3, called now through the namespace, would reach the module's own ema2 and ewma and
// NumPy's own empty and float32: on a plain float32 series its passes are then one sweep.
bool tema3_is_one_sweep();

// One-object entry.
PyObject* run_nwe_entry(PyObject* self, PyObject* indata) noexcept;

}  // namespace corvane
