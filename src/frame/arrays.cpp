/*
 * Allocates NumPy arrays, passing each new one through check(), and prepares flag arrays for
 * writing through a raw pointer that array_ keeps valid.
 */
#include "frame/arrays.hpp"

#include "frame/errors.hpp"

namespace corvane {

Ref new_array(int ndim, const npy_intp* dims, int type_num, bool fortran) {
  if (fortran) return check(PyArray_EMPTY(ndim, const_cast<npy_intp*>(dims), type_num, 1));
  return check(PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), type_num));
}

Ref new_array(std::initializer_list<npy_intp> shape, int type_num) {
  npy_intp dims[4];
  int nd = 0;
  for (npy_intp d : shape) {
    if (nd == 4) raise(PyExc_SystemError, "new_array: too many dimensions");
    dims[nd++] = d;
  }
  return new_array(nd, dims, type_num);
}

FlagArray::FlagArray(npy_intp n) : array_(new_array({n}, NPY_DEFAULT_INT)) {
  auto* array = reinterpret_cast<PyArrayObject*>(array_.get());
  data_ = PyArray_BYTES(array);
  // The width comes from the array itself: 8 bytes makes set() store int64, otherwise int32.
  wide_ = PyArray_ITEMSIZE(array) == 8;
}

}  // namespace corvane
