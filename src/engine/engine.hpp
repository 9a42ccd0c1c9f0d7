// The companion engine's entries: plain native functions and types with no namespace lookups, on
// the shared frame. Errors cross every entry as the frame's PyError.
#pragma once

#include "frame/errors.hpp"
#include "frame/gil.hpp"

#include <vector>

namespace corvane::engine {

// Converts the exception being handled into a pending Python exception.
void translate_current_exception() noexcept;

// Runs an entry's body; whatever propagates becomes a pending Python exception and a null result.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// For each position of two fresh float32 arrays of n NaNs, whether NumPy's `op` of them (PyNumber_Add,
// PyNumber_Subtract) keeps the first operand's NaN: its vector loop and its tail can choose apart.
std::vector<bool> numpy_keeps_first_nan(PyObject* (*op)(PyObject*, PyObject*), npy_intp n);

// Cores this process may run on (its affinity mask), at least 1.
unsigned usable_cores() noexcept;

// Each part of the engine adds its functions and types to the module; -1 with an error set.
int add_batch(PyObject* module) noexcept;
int add_stream(PyObject* module) noexcept;

}  // namespace corvane::engine
