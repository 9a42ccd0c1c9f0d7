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

// NumPy 1.x keeps a descriptor's functions in the descriptor itself.
#if NPY_ABI_VERSION < 0x02000000
#define PyDataType_GetArrFuncs(descr) ((descr)->f)
#endif
// The integer type np.where(mask, 1, 0) gives; NumPy 1.x names no default.
#ifndef NPY_DEFAULT_INT
#define NPY_DEFAULT_INT NPY_LONG
#endif
