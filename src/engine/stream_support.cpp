/*
 * Checks and converts the Python arguments of stream methods, builds float32 results, and wraps
 * NumPy's dot product and a probe of its NaN handling. A call's arguments first pass through
 * bind_arguments, which sorts them into slots; the scalar and array functions then turn one slot
 * each into a C++ value. Bad input leaves by a C++ exception with the Python error already set, so
 * callers test no return codes.
 */
#include "engine/stream_support.hpp"
#include "kernels/fp.hpp"


namespace corvane::engine::stream {

// The slots receive the caller's own pointers with no reference added, so they are good only while
// the call's arguments live. With names {a, b, c}, a call f(1, c=3) has nargs 1 and args {1, 3}:
// out becomes {1, null, 3}, which is an error if `required` is 2 or more. `positional` must not
// exceed `count`, since it alone bounds the writes by position.
void bind_arguments(const char* method, const char* const* names, int count, int required, int positional,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (int k = 0; k < count; ++k) out[k] = nullptr;
  if (nargs > positional) {
    raise_format(PyExc_TypeError, "%s takes at most %d positional arguments (%zd given)", method, positional, nargs);
  }
  for (Py_ssize_t k = 0; k < nargs; ++k) out[k] = args[k];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    int slot = -1;
    for (int k = 0; k < count; ++k) {
      if (PyUnicode_CompareWithASCIIString(key, names[k]) == 0) {
        slot = k;
        break;
      }
    }
    if (slot < 0) raise_format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", method, key);
    // A filled slot means the name was already given, by position or by an earlier keyword.
    if (out[slot]) raise_format(PyExc_TypeError, "%s got multiple values for argument '%s'", method, names[slot]);
    // The fastcall convention puts keyword values after the positional ones, in the order of
    // kwnames.
    out[slot] = args[nargs + j];
  }
  for (int k = 0; k < required; ++k) {
    if (!out[k]) raise_format(PyExc_TypeError, "%s missing required argument '%s'", method, names[k]);
  }
}

namespace {

[[noreturn]] void not_a_number(PyObject* value, const char* method, const char* argument) {
  raise_format(PyExc_TypeError, "%s argument '%s' must be a real number, not %.200s", method, argument,
               Py_TYPE(value)->tp_name);
}

double as_double(PyObject* value, const char* method, const char* argument) {
  if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
  // Arrays would convert when they hold one element; a bar is a number, a block goes to extend.
  if (PyArray_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value) || PyComplex_Check(value) ||
      PyArray_IsScalar(value, ComplexFloating)) {
    not_a_number(value, method, argument);
  }
  const double v = PyFloat_AsDouble(value);
  // -1.0 is both a valid result and the error mark, so only the error indicator tells them apart.
  if (v == -1.0 && PyErr_Occurred()) {
    // These two errors are replaced to name the method and argument; whatever else the value's own
    // conversion raised goes on unchanged through fail().
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      not_a_number(value, method, argument);
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_format(PyExc_OverflowError, "%s argument '%s' is too large to convert to float", method, argument);
    }
    fail();
  }
  return v;
}

}  // namespace

float scalar_f32(PyObject* value, const char* method, const char* argument) {
  // numpy.float32 is no subclass of Python's float, and a trip through double would quiet a
  // signaling NaN, so its bits are read directly.
  if (PyArray_IsScalar(value, Float)) return PyArrayScalar_VAL(value, Float);
  return static_cast<float>(as_double(value, method, argument));
}

double scalar_f64(PyObject* value, const char* method, const char* argument) {
  return as_double(value, method, argument);
}

// The view borrows the array's memory and takes no reference, so the array must outlive it. `ndim`
// is at most 2, the room in ArrayArg. Contiguity is not required: elements are found through the
// strides, which count bytes.
ArrayArg array_argument(PyObject* value, const char* method, const char* argument, int type_num, int ndim,
                        const npy_intp* extents, const char* extent_meaning) {
  if (!PyArray_Check(value)) {
    raise_format(PyExc_TypeError, "%s argument '%s' must be a numpy.ndarray, not %.200s", method, argument,
                 Py_TYPE(value)->tp_name);
  }
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_NDIM(array) != ndim) {
    raise_format(PyExc_ValueError, "%s argument '%s' must be %d-dimensional, got %d dimensions", method, argument,
                 ndim, PyArray_NDIM(array));
  }
  PyArray_Descr* descr = PyArray_DESCR(array);
  // A byte-swapped float64 has the same type number as a native one, so the byte order needs its
  // own test.
  if (descr->type_num != type_num || !PyArray_ISNBO(descr->byteorder)) {
    Ref got = check(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
    raise_format(PyExc_ValueError, "%s argument '%s' must have dtype %s, got %U", method, argument,
                 type_num == NPY_FLOAT ? "float32" : type_num == NPY_DOUBLE ? "float64" : "bool", got.get());
  }
  ArrayArg a;
  a.data = PyArray_BYTES(array);
  for (int d = 0; d < ndim; ++d) {
    a.shape[d] = PyArray_DIM(array, d);
    a.strides[d] = PyArray_STRIDE(array, d);
    if (extents[d] >= 0 && a.shape[d] != extents[d]) {
      if (ndim == 1) {
        raise_format(PyExc_ValueError, "%s argument '%s' must hold %zd values (%s), got %zd", method, argument,
                     static_cast<Py_ssize_t>(extents[d]), extent_meaning, static_cast<Py_ssize_t>(a.shape[d]));
      }
      raise_format(PyExc_ValueError, "%s argument '%s' must have %zd %s along axis %d, got %zd", method, argument,
                   static_cast<Py_ssize_t>(extents[d]), extent_meaning, d, static_cast<Py_ssize_t>(a.shape[d]));
    }
  }
  return a;
}

Ref float32_scalar(float value) {
  Ref s = check(PyArrayScalar_New(Float));
  PyArrayScalar_ASSIGN(s.get(), Float, value);
  return s;
}

void Reader::corrupt() { raise(PyExc_ValueError, "the saved stream state is truncated or corrupt"); }

// One object for the whole process, built on first use; the reference is mutable, so a write
// through it is seen by later callers.
Captured& captured() noexcept {
  static Captured c;
  return c;
}

// Multiplies 64 copies of one quiet NaN by another with a different payload; the bits of each
// product show which operand survived. One element keeping the array's NaN is enough for false.
bool numpy_keeps_scalar_nan() {
  const npy_intp n = 64;
  const double mean = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  const double multiplier = std::bit_cast<double>(uint64_t{0x7FF8000000000002});
  Ref means = new_array(1, &n, NPY_DOUBLE);
  auto* m = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(means.get())));
  for (npy_intp i = 0; i < n; ++i) m[i] = mean;
  Ref factor = check(PyFloat_FromDouble(multiplier));
  Ref product = check(PyNumber_Multiply(means.get(), factor.get()));
  auto* array = reinterpret_cast<PyArrayObject*>(product.get());
  // The loop below reads the result as n packed doubles, so another type or layout counts as a no.
  if (!PyArray_CheckExact(product.get()) || PyArray_TYPE(array) != NPY_DOUBLE || PyArray_NDIM(array) != 1 ||
      PyArray_DIM(array, 0) != n || !PyArray_IS_C_CONTIGUOUS(array)) {
    return false;
  }
  const auto* p = static_cast<const double*>(PyArray_DATA(array));
  for (npy_intp i = 0; i < n; ++i) {
    // NaN compares unequal even to itself, so only a comparison of bits can answer.
    if (!kernels::fp::same_bits(p[i], multiplier)) return false;
  }
  return true;
}

// The strides passed are one double in bytes, so both inputs must be contiguous runs of n values,
// as Window::data() provides.
double window_dot(const double* window, const double* weights, int64_t n) noexcept {
  if (n == 1) return window[0] * weights[0];
  double result;
  numpy_functions().double_dot(const_cast<double*>(window), sizeof(double), const_cast<double*>(weights),
                               sizeof(double), &result, static_cast<std::intptr_t>(n), nullptr);
  return result;
}

}  // namespace corvane::engine::stream
