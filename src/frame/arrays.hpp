// Arrays made through the C API, and the 0/1 flag arrays whose integer width NumPy picks.
#pragma once

#include "frame/ref.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace corvane {

// A new uninitialised array of the given shape and dtype number, C-ordered unless `fortran`.
Ref new_array(int ndim, const npy_intp* dims, int type_num, bool fortran = false);
Ref new_array(std::initializer_list<npy_intp> shape, int type_num);

// One 0/1 flag of an int32 or int64 array (np.where(mask, 1, 0) gives either, by platform).
inline void write_flag(char* at, bool wide, bool value) noexcept {
  if (wide) {
    const int64_t v = value;
    std::memcpy(at, &v, 8);
  } else {
    const int32_t v = value;
    std::memcpy(at, &v, 4);
  }
}

// A new 1-d array of the integer type NumPy gives np.where(mask, 1, 0), filled through set().
class FlagArray {
 public:
  explicit FlagArray(npy_intp n);
  void set(npy_intp i, bool value) const noexcept { write_flag(data_ + i * (wide_ ? 8 : 4), wide_, value); }
  PyObject* object() const noexcept { return array_.get(); }

 private:
  Ref array_;
  char* data_;
  bool wide_;
};

}  // namespace corvane
