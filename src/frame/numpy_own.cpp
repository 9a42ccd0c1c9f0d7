#include "frame/numpy_own.hpp"

#include "frame/errors.hpp"

namespace corvane {

NumpyFunctions& numpy_functions() noexcept {
  static NumpyFunctions functions;
  return functions;
}

int capture_numpy_functions(PyObject* numpy) noexcept {
  NumpyFunctions& f = numpy_functions();
  if (f.module) return 0;
  NumpyFunctions captured;
  struct {
    PyObject** slot;
    const char* name;
  } attributes[] = {{&captured.dot, "dot"},       {&captured.max, "max"},         {&captured.min, "min"},
                    {&captured.empty, "empty"},   {&captured.zeros, "zeros"},     {&captured.vstack, "vstack"},
                    {&captured.float32, "float32"}, {&captured.float64, "float64"},
                    {&captured.empty_like, "empty_like"}, {&captured.where, "where"},
                    {&captured.roll, "roll"},     {&captured.int32, "int32"},
                    {&captured.ones, "ones"},     {&captured.nan, "nan"}};
  auto release_all = [&] {
    for (auto& b : attributes) Py_CLEAR(*b.slot);
  };
  for (auto& a : attributes) {
    *a.slot = PyObject_GetAttrString(numpy, a.name);
    if (!*a.slot) {
      release_all();
      return -1;
    }
  }
  PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
  if (!descr) {
    release_all();
    return -1;
  }
  captured.double_dot = reinterpret_cast<kernels::DotFunction>(PyDataType_GetArrFuncs(descr)->dotfunc);
  Py_DECREF(descr);
  Py_INCREF(numpy);
  captured.module = numpy;
  f = captured;
  return 0;
}

bool numpy_attributes_are_numpys(PyObject* np, std::initializer_list<std::pair<PyObject*, PyObject*>> name_and_own) {
  // A module whose class was replaced (lazy importers, instrumentation) may answer each read
  // differently, and a name missing from the dict goes to the module's __getattr__: the reads are
  // then made where the body makes them. For a plain module an attribute read is this dict lookup.
  if (np != numpy_functions().module || Py_TYPE(np) != &PyModule_Type) return false;
  PyObject* dict = PyModule_GetDict(np);
  for (const auto& [name, own] : name_and_own) {
    PyObject* value = PyDict_GetItemWithError(dict, name);  // borrowed
    if (!value) {
      if (PyErr_Occurred()) fail();
      return false;
    }
    if (value != own) return false;
  }
  return true;
}

bool numpy_attributes_are_numpys(PyObject* np, NumpyCheckCache& cache,
                                 std::initializer_list<std::pair<PyObject*, PyObject*>> name_and_own) {
#if PY_VERSION_HEX < 0x030E0000
  if (np != numpy_functions().module || Py_TYPE(np) != &PyModule_Type) return false;
  // The version changes with every change to the dict (deprecated from 3.12, gone in 3.14).
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  const uint64_t version = reinterpret_cast<PyDictObject*>(PyModule_GetDict(np))->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  if (cache.valid && cache.version == version) return cache.verdict;
  const bool verdict = numpy_attributes_are_numpys(np, name_and_own);
  cache = {version, true, verdict};
  return verdict;
#else
  (void)cache;
  return numpy_attributes_are_numpys(np, name_and_own);
#endif
}

}  // namespace corvane
