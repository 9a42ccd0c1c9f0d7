// NumPy's own functions, captured from the numpy module when an extension starts, and the test
// that a module's np still holds them: only then may a native path stand in for a call.
#pragma once

#include "frame/ref.hpp"
#include "kernels/window_dot.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace corvane {

struct NumpyFunctions {
  PyObject* module = nullptr;
  PyObject* dot = nullptr;
  PyObject* max = nullptr;
  PyObject* min = nullptr;
  PyObject* empty = nullptr;
  PyObject* zeros = nullptr;
  PyObject* vstack = nullptr;
  PyObject* float32 = nullptr;
  PyObject* float64 = nullptr;
  PyObject* empty_like = nullptr;
  PyObject* where = nullptr;
  PyObject* roll = nullptr;
  PyObject* int32 = nullptr;
  PyObject* ones = nullptr;
  PyObject* nan = nullptr;
  kernels::DotFunction double_dot = nullptr;  // the float64 dtype's dot function, plain C
};
NumpyFunctions& numpy_functions() noexcept;
// Once per extension; -1 with an error set.
int capture_numpy_functions(PyObject* numpy) noexcept;

// True when `np` is the numpy module itself, of the plain module type, and each named attribute in
// its dict is still the one NumPy exports: reading them and calling them then has no effect but the
// result, so a fast path may read them once. Otherwise the body reads them where it always does.
bool numpy_attributes_are_numpys(PyObject* np, std::initializer_list<std::pair<PyObject*, PyObject*>> name_and_own);

// The same answer, kept for one call site while numpy's dict is unchanged (its version tag, where
// the interpreter has one): a short call would otherwise spend a good part of its time on the reads.
struct NumpyCheckCache {
  uint64_t version = 0;
  bool valid = false;
  bool verdict = false;
};
bool numpy_attributes_are_numpys(PyObject* np, NumpyCheckCache& cache,
                                 std::initializer_list<std::pair<PyObject*, PyObject*>> name_and_own);

}  // namespace corvane
