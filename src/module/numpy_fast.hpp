// Native stand-ins for NumPy's own dot, max and min, for the cases where their exact bits are known.
// A body takes them only after checking that the objects it looked up are NumPy's own; otherwise
// (and for the windows noted below) it makes the Python-level call as written.
#pragma once

#include "module/ref.hpp"
#include "kernels/window_dot.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace corvane {

// NumPy's own function objects, captured from the numpy module at start-up (no namespace entries).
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
};
NumpyFunctions& numpy_functions() noexcept;
int capture_numpy_functions(PyObject* numpy) noexcept;

// True when `np` is the numpy module itself, of the plain module type, and each named attribute in
// its dict is still the one NumPy exports: reading them and calling them then has no effect but the
// result, so a fast path may read them once. Otherwise the body reads them where it always does.
bool numpy_attributes_are_numpys(PyObject* np, std::initializer_list<std::pair<PyObject*, PyObject*>> name_and_own);

// Clears the floating-point flags on construction; raised() tells whether an operation since then
// raised one NumPy reports (invalid, divide, overflow, underflow).
class FpFlagsWatch {
 public:
  FpFlagsWatch() noexcept;
  bool raised() const noexcept;
};

// A new C-ordered array of the given shape and dtype number, uninitialised, made through the C API.
Ref new_array(std::initializer_list<npy_intp> shape, int type_num);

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

// A new 1-d array of the integer type NumPy gives np.where(mask, 1, 0), filled with 0 and 1.
class FlagArray {
 public:
  explicit FlagArray(npy_intp n);
  void set(npy_intp i, bool value) const noexcept {
    if (wide_) {
      const int64_t v = value;
      std::memcpy(data_ + i * 8, &v, 8);
    } else {
      const int32_t v = value;
      std::memcpy(data_ + i * 4, &v, 4);
    }
  }
  PyObject* object() const noexcept { return array_.get(); }

 private:
  Ref array_;
  char* data_;
  bool wide_;
};

}  // namespace corvane
