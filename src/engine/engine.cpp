// corvane_tools._engine: start-up, the error translation, and the parts of the engine.
#define CORVANE_OWNS_NUMPY_API
#include "engine/engine.hpp"
#include "frame/numpy_own.hpp"
#include "kernels/cores.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <thread>


namespace corvane::engine {

// Call only from inside a catch handler: the bare rethrow terminates the process when no exception
// is active. bad_alloc is caught before std::exception, its base, or running out of memory would
// surface as RuntimeError instead of MemoryError.
void translate_current_exception() noexcept {
  try {
    throw;
  } catch (const PyError&) {
    // An error already pending is kept; the fallback ensures that a null result never reaches the
    // interpreter without an exception.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

std::vector<bool> numpy_keeps_first_nan(PyObject* (*op)(PyObject*, PyObject*), npy_intp n) {
  // Two quiet NaNs that differ only in their payload, so the bits of each result element show
  // which operand it came from.
  const float first = std::bit_cast<float>(uint32_t{0x7FC00001}), second = std::bit_cast<float>(uint32_t{0x7FC00002});
  Ref a = check(PyArray_EMPTY(1, &n, NPY_FLOAT, 0));
  Ref b = check(PyArray_EMPTY(1, &n, NPY_FLOAT, 0));
  std::fill_n(static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get()))), n, first);
  std::fill_n(static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(b.get()))), n, second);
  Ref result = check(op(a.get(), b.get()));
  auto* r = reinterpret_cast<PyArrayObject*>(result.get());
  // The loop below reads raw float32 elements, so type, rank and length must hold first.
  if (!PyArray_CheckExact(result.get()) || PyArray_TYPE(r) != NPY_FLOAT || PyArray_NDIM(r) != 1 ||
      PyArray_DIM(r, 0) != n) {
    raise(PyExc_RuntimeError, "NumPy's float32 arithmetic gave an unexpected result");
  }
  std::vector<bool> keeps_first(static_cast<size_t>(n));
  for (npy_intp i = 0; i < n; ++i) {
    float v;
    std::memcpy(&v, PyArray_BYTES(r) + i * PyArray_STRIDE(r, 0), sizeof v);
    // Compared as bits, since a NaN never equals itself as a float: 0x7FC00001 gives true,
    // 0x7FC00002 false.
    keeps_first[static_cast<size_t>(i)] = std::bit_cast<uint32_t>(v) == std::bit_cast<uint32_t>(first);
  }
  return keeps_first;
}

unsigned usable_cores() noexcept { return kernels::usable_cores(); }

namespace {

// The NumPy C API table must be loaded before any PyArray call, so it comes first; each failure
// returns -1 and stops the import.
int exec_engine(PyObject* module) noexcept {
  if (PyArray_ImportNumPyAPI() < 0) return -1;
  {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy || capture_numpy_functions(numpy.get()) < 0) return -1;
  }
  if (add_batch(module) < 0) return -1;
  if (add_stream(module) < 0) return -1;
  return 0;
}

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_engine)},
    {0, nullptr},
};

PyModuleDef engine_def = {
    PyModuleDef_HEAD_INIT, "corvane_tools._engine",
    "Native batch and stream engine of corvane_tools, on the kernels corvane uses.", 0, nullptr, engine_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace corvane::engine

// Multi-phase initialisation: this only hands over the definition, and exec_engine runs later,
// when the import system executes the module.
PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&corvane::engine::engine_def); }
