// corvane_tools._engine: start-up, the error translation, and the parts of the engine.
#define CORVANE_OWNS_NUMPY_API
#include "engine/engine.hpp"
#include "frame/numpy_own.hpp"
#include "kernels/cores.hpp"

#include <algorithm>
#include <new>
#include <thread>


namespace corvane::engine {

void translate_current_exception() noexcept {
  try {
    throw;
  } catch (const PyError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

unsigned usable_cores() noexcept { return kernels::usable_cores(); }

namespace {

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

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&corvane::engine::engine_def); }
