// The one place that includes the interpreter and NumPy headers, with the settings every file shares.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

// Only startup.cpp owns the NumPy API table; every other file refers to it. The ufunc API is not used.
#ifndef CORVANE_OWNS_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#define NO_IMPORT_UFUNC
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <chrono>
#include <thread>

namespace corvane {

// PyEval_RestoreThread for a thread that released the lock. At finalization CPython up to 3.13 ends
// a daemon thread asking for the lock with pthread_exit, a forced unwind: it cannot pass a noexcept
// frame, and it must not run our destructors either, as they would touch Python objects without the
// lock. Such a thread is parked here for good instead, as CPython 3.14 parks it itself. The check is
// the interpreter's own, made inside the call, so no finalization can start between it and the take.
inline void take_lock_back(PyThreadState* saved) noexcept {
  try {
    PyEval_RestoreThread(saved);
  } catch (...) {  // only the forced unwind leaves this C function; it must not be rethrown
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

}  // namespace corvane
