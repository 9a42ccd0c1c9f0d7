#include "indicators/indicators.hpp"
#include "module/frame.hpp"

namespace corvane {

// Not built yet.
PyObject* run_nwe_entry(PyObject*, PyObject* indata) noexcept {
  if (!argument_type_ok(indata, "indata")) return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "run_nwe is not implemented yet");
  return nullptr;
}

}  // namespace corvane
