/*
 * Computes np.dot over sliding windows natively, reproducing NumPy's results bit for bit, and
 * detects the floating-point flags NumPy would report. A caller first tests its arrays with the
 * is_plain functions and asks emulation_matches, which compares window with the real np.dot once
 * per process. It then builds a DotWindows and takes windows in batches or singly; a false return
 * means the values must be redone by a slower route. The flags belong to the thread, not to an
 * object, so FpFlagsWatch and DotWindows act on the same ones.
 */
#include "module/numpy_fast.hpp"

#include "frame/gil.hpp"
#include "module/errors.hpp"
#include "module/lookup.hpp"
#include "kernels/window_dot.hpp"

#include <cfenv>
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif
#include <cstdint>
#include <cstring>


namespace corvane {

namespace {

// Stride and alignment are not tested: a reversed or stepped view passes, and so does an empty
// array.
bool is_plain_vector(PyObject* object, int type_num) {
  if (!PyArray_CheckExact(object)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* descr = PyArray_DESCR(array);
  return PyArray_NDIM(array) == 1 && descr->type_num == type_num && PyArray_ISNBO(descr->byteorder);
}

// NumPy hands BLAS only aligned windows with positive strides that are multiples of the item size
// (or length 1); any other window is first copied to a contiguous buffer.
bool bad_strides(const char* data, Py_ssize_t stride, Py_ssize_t length) {
  if (reinterpret_cast<uintptr_t>(data) % sizeof(double) != 0) return true;
  // A [::2] view of float64 has stride 16 and is used in place; a reversed view (-8) or a 12-byte
  // record field must be copied.
  if (stride < 0 || stride % static_cast<Py_ssize_t>(sizeof(double)) != 0) return true;
  return stride == 0 && length > 1;
}

// Floating-point flags NumPy would report (invalid, divide, overflow, underflow; not inexact).
// On x86-64 the arithmetic is SSE/AVX, whose flags live in MXCSR: reading it is far cheaper than
// the fenv calls, which also touch the x87 unit.
#if defined(__x86_64__) || defined(_M_X64)
constexpr unsigned kMxcsrReported = 0x01 | 0x04 | 0x08 | 0x10;
constexpr unsigned kMxcsrAllFlags = 0x3F;
// Only the six flag bits are cleared; the rounding mode and exception masks are written back as
// they were.
void clear_fp_flags() { _mm_setcsr(_mm_getcsr() & ~kMxcsrAllFlags); }
bool fp_flags_raised() { return (_mm_getcsr() & kMxcsrReported) != 0; }
#else
void clear_fp_flags() { std::feclearexcept(FE_ALL_EXCEPT); }
bool fp_flags_raised() { return std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW) != 0; }
#endif

}  // namespace

// Nothing is stored in the object, so another watch or a DotWindows clearing the flags in between
// also erases what this one would have seen.
FpFlagsWatch::FpFlagsWatch() noexcept { clear_fp_flags(); }
bool FpFlagsWatch::raised() const noexcept { return fp_flags_raised(); }

bool is_plain_float32_vector(PyObject* object) noexcept { return is_plain_vector(object, NPY_FLOAT); }
bool is_plain_float64_vector(PyObject* object) noexcept { return is_plain_vector(object, NPY_DOUBLE); }

// Expects two one-dimensional float64 arrays and checks neither. It keeps raw pointers without
// taking references, so the caller must keep x, and weights unless they were copied, alive and in
// place while the object is used.
DotWindows::DotWindows(PyObject* x, PyObject* weights) {
  auto* xa = reinterpret_cast<PyArrayObject*>(x);
  auto* wa = reinterpret_cast<PyArrayObject*>(weights);
  x_ = PyArray_BYTES(xa);
  x_stride_ = PyArray_STRIDE(xa, 0);
  w_ = PyArray_BYTES(wa);
  w_stride_ = PyArray_STRIDE(wa, 0);
  period_ = PyArray_DIM(wa, 0);
  copy_window_ = bad_strides(x_, x_stride_, period_);
  copy_weights_ = bad_strides(w_, w_stride_, period_);
  // Sized once here, so that window can refill it without allocating.
  if (copy_window_) window_copy_.resize(static_cast<size_t>(period_));
  if (copy_weights_) {
    weights_copy_.resize(static_cast<size_t>(period_));
    // memcpy, since the source may not be aligned for a double.
    for (Py_ssize_t k = 0; k < period_; ++k) std::memcpy(&weights_copy_[k], w_ + k * w_stride_, sizeof(double));
    w_ = reinterpret_cast<const char*>(weights_copy_.data());
    w_stride_ = sizeof(double);
  }
  dot_ = reinterpret_cast<void*>(numpy_functions().double_dot);
}

// start is not range-checked: start + period must not exceed the length of x. A flag raised by
// other arithmetic since the last clearing also makes this return false, which costs a redo but
// gives no wrong value. result is written either way.
bool DotWindows::window(Py_ssize_t start, double& result) {
  const char* a = x_ + start * x_stride_;
  Py_ssize_t a_stride = x_stride_;
  // The flags are sticky: cleared once, then again only after a window that raised one (clearing
  // costs far more than testing).
  if (!flags_clear_) {
    clear_fp_flags();
    flags_clear_ = true;
  }
  if (period_ == 0) {
    result = 0.0;
  } else if (period_ == 1) {
    // A single product is formed here without the dot function; memcpy again allows unaligned
    // elements, so no copy buffer is needed.
    double xa, wb;
    std::memcpy(&xa, a, sizeof xa);
    std::memcpy(&wb, w_, sizeof wb);
    result = xa * wb;
  } else {
    if (copy_window_) {
      for (Py_ssize_t k = 0; k < period_; ++k) std::memcpy(&window_copy_[k], a + k * a_stride, sizeof(double));
      a = reinterpret_cast<const char*>(window_copy_.data());
      a_stride = sizeof(double);
    }
    auto* dot = reinterpret_cast<PyArray_DotFunc*>(dot_);
    dot(const_cast<char*>(a), a_stride, const_cast<char*>(w_), w_stride_, &result, period_, nullptr);
  }
  if (!fp_flags_raised()) return true;
  // The raised flag is still set, so the next window has to clear it before it can be judged on
  // its own.
  flags_clear_ = false;
  return false;
}

bool DotWindows::windows(Py_ssize_t start, Py_ssize_t count, double* out) {
  // Cleared unconditionally, as the state left by earlier arithmetic is unknown; the outcome is
  // then recorded so that a following window call knows whether it must clear.
  clear_fp_flags();
  // x as it is: the kernel copies what np.dot would copy, once per batch rather than per window.
  kernels::window_dots(reinterpret_cast<kernels::DotFunction>(dot_), x_ + start * x_stride_, x_stride_, w_, w_stride_,
                       period_, count, out);
  flags_clear_ = !fp_flags_raised();
  return flags_clear_;
}

namespace {

// Windows where the order of summation shows: large terms that cancel beside small ones.
Ref calibration_series(Py_ssize_t n) {
  npy_intp dims[1] = {n};
  Ref array = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  if (!array) return array;
  auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // Near 1e16 neighbouring doubles are 2 apart, so small terms are rounded differently depending
    // on when they are added. The series starts 1e16, -0.73, 1.94, -1.3e16.
    const double big = (k % 3 == 0) ? 1e16 : 1.0;
    data[k] = ((k % 2) ? -big : big) * (1.0 + 0.1 * static_cast<double>(k % 7)) + 0.37 * static_cast<double>(k);
  }
  return array;
}

// Compares window with np.dot over several layouts and periods. A Python failure on the way also
// returns false, possibly with its exception still pending, and so counts as a mismatch.
bool calibrate() {
  PyObject* np_dot = numpy_functions().dot;
  if (!np_dot) return false;
  constexpr Py_ssize_t n = 96;
  Ref base = calibration_series(n);
  if (!base) return false;
  Ref two = Ref::steal(PyLong_FromLong(2));
  Ref minus_one = Ref::steal(PyLong_FromLong(-1));
  if (!two || !minus_one) return false;
  Ref step2 = Ref::steal(PySlice_New(nullptr, nullptr, two.get()));
  Ref reverse = Ref::steal(PySlice_New(nullptr, nullptr, minus_one.get()));
  if (!step2 || !reverse) return false;
  Ref layouts[3];
  // The three layouts are contiguous, stride 16 with 48 elements, and reversed; the last one makes
  // DotWindows copy each window. Failed slices are caught by the null test in the loop.
  layouts[0] = Ref::borrow(base.get());
  layouts[1] = Ref::steal(PyObject_GetItem(base.get(), step2.get()));
  layouts[2] = Ref::steal(PyObject_GetItem(base.get(), reverse.get()));
  for (const Ref& x : layouts) {
    if (!x) return false;
    const Py_ssize_t len = PyArray_DIM(reinterpret_cast<PyArrayObject*>(x.get()), 0);
    for (Py_ssize_t period : {2, 3, 5, 14, 33}) {
      npy_intp dims[1] = {period};
      Ref w = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
      if (!w) return false;
      auto* wd = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(w.get())));
      // The weights differ from each other, for period 2 they are 0.5 and 0.501, so pairing them
      // with the wrong elements would change the sum.
      for (Py_ssize_t k = 0; k < period; ++k) wd[k] = 1.0 / static_cast<double>(period) + 1e-3 * static_cast<double>(k);
      DotWindows windows(x.get(), w.get());
      for (Py_ssize_t i = 0; i + period <= len; i += 3) {
        Ref window = Ref::steal(PySequence_GetSlice(x.get(), i, i + period));
        if (!window) return false;
        Ref expected = Ref::steal(call_interpreter([&] { return PyObject_CallFunctionObjArgs(np_dot, window.get(), w.get(), nullptr); }));
        if (!expected) return false;
        const double want = PyFloat_AsDouble(expected.get());
        if (want == -1.0 && PyErr_Occurred()) return false;
        double got;
        // The flag verdict is ignored here, because only the value is being compared.
        windows.window(i, got);
        // Compares bits rather than values: +0.0 and -0.0 count as different, which == would miss.
        if (std::memcmp(&want, &got, sizeof got) != 0) return false;
      }
    }
  }
  return true;
}

}  // namespace

kernels::DotFunction double_dot() { return numpy_functions().double_dot; }

void own_ema_windows(kernels::DotFunction dot, const double* x, Py_ssize_t period, Py_ssize_t count, double* out) {
  // x must be contiguous, and for a positive count it must hold count + period - 1 elements:
  // period 14 and count 87 read 100 doubles.
  kernels::window_means(dot, reinterpret_cast<const char*>(x), sizeof(double), period, count, out);
}

bool DotWindows::emulation_matches() {
  // -1 means not yet decided. Either verdict is final, so a calibration that failed for lack of
  // memory also stays 0 for the rest of the process.
  static int verdict = -1;  // decided once per process, under the interpreter lock
  if (verdict < 0) {
    ErrorStash stash;
    verdict = calibrate() ? 1 : 0;
  }
  return verdict == 1;
}

}  // namespace corvane
