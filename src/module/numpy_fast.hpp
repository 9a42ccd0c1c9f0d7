// Native stand-ins for NumPy's own dot, max and min, for the cases where their exact bits are known.
// A body takes them only after checking that the objects it looked up are NumPy's own; otherwise
// (and for the windows noted below) it makes the Python-level call as written.
#pragma once

#include "frame/arrays.hpp"
#include "frame/numpy_own.hpp"
#include "frame/ref.hpp"
#include "kernels/window_dot.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace corvane {

// Clears the floating-point flags on construction; raised() tells whether an operation since then
// raised one NumPy reports (invalid, divide, overflow, underflow).
class FpFlagsWatch {
 public:
  FpFlagsWatch() noexcept;
  bool raised() const noexcept;
};

// An exact numpy.ndarray (no subclass) of one dimension with native float32 / float64 elements.
bool is_plain_float32_vector(PyObject* object) noexcept;
bool is_plain_float64_vector(PyObject* object) noexcept;

// np.dot(x[i:i + p], w) for 1-d float64 arrays, computed as NumPy computes it: length 0 gives +0.0,
// length 1 the product, otherwise the double dtype's dot function, after copying a window whose
// stride or address BLAS cannot take. `window` returns false when the window raised a floating-point
// flag other than inexact; the caller then redoes it through np.dot so NumPy reports it.
class DotWindows {
 public:
  DotWindows(PyObject* x, PyObject* weights);
  // False when this NumPy computes dot differently from what is emulated here.
  static bool emulation_matches();
  bool window(Py_ssize_t start, double& result);
  // Windows start .. start + count - 1 into out (contiguous), without a call per window where the
  // BLAS order is replicated (kernels/window_dot.hpp). False when the batch raised a flag; the
  // caller then redoes its windows one by one. Needs no interpreter lock.
  bool windows(Py_ssize_t start, Py_ssize_t count, double* out);

 private:
  const char* x_;
  Py_ssize_t x_stride_;
  const char* w_;
  Py_ssize_t w_stride_;
  Py_ssize_t period_;
  bool copy_window_;
  bool copy_weights_;
  bool flags_clear_ = false;
  std::vector<double> window_copy_;
  std::vector<double> weights_copy_;
  void* dot_;  // PyArray_DotFunc*
};

// What ema gives for its windows over a contiguous float64 buffer when np.dot is NumPy's own and
// DotWindows::emulation_matches(): out[i] = np.dot(x[i:i + period], np.ones(period) / period) for
// i in [0, count). The floating-point flags are left as the arithmetic raised them: a caller that
// saw one (FpFlagsWatch) goes the way that reports it. `dot` is double_dot(). Needs no interpreter
// lock; may throw std::bad_alloc.
void own_ema_windows(kernels::DotFunction dot, const double* x, Py_ssize_t period, Py_ssize_t count, double* out);
// The double dtype's dot function (call with the interpreter lock held).
kernels::DotFunction double_dot();

}  // namespace corvane
