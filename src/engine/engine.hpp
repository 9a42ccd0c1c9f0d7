// The companion engine's frame: plain native functions and types with no namespace lookups.
// Errors cross every entry as one exception type meaning "a Python error is set".
#pragma once

#include "module/py.hpp"
#include "module/ref.hpp"

#include <cstdint>
#include <vector>

namespace corvane::engine {

// Thrown only while a Python exception is pending.
struct PyError {};

[[noreturn]] void fail();
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

inline Ref check(PyObject* p) {
  if (!p) fail();
  return Ref::steal(p);
}
inline void check_status(int status) {
  if (status < 0) fail();
}

// Converts the exception being handled into a pending Python exception.
void translate_current_exception() noexcept;

// Runs an entry's body; whatever propagates becomes a pending Python exception and a null result.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// Releases the interpreter lock for a scope that touches only memory it was handed.
class WithoutGil {
 public:
  WithoutGil() noexcept : saved_(PyEval_SaveThread()) {}
  ~WithoutGil() { take_lock_back(saved_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* saved_;
};

// For each position of two fresh float32 arrays of n NaNs, whether NumPy's `op` of them (PyNumber_Add,
// PyNumber_Subtract) keeps the first operand's NaN: its vector loop and its tail can choose apart.
std::vector<bool> numpy_keeps_first_nan(PyObject* (*op)(PyObject*, PyObject*), npy_intp n);

// Cores this process may run on (its affinity mask), at least 1.
unsigned usable_cores() noexcept;

// Each part of the engine adds its functions and types to the module; -1 with an error set.
int add_batch(PyObject* module) noexcept;
int add_stream(PyObject* module) noexcept;

}  // namespace corvane::engine
