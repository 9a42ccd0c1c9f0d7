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
