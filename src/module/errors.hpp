// Errors: one C++ exception meaning "a Python error is set", carried to each function's boundary,
// where a traceback entry is added for the failing statement.
#pragma once

#include "module/py.hpp"
#include "module/ref.hpp"

#include <cstdint>
#include <source_location>

namespace corvane {

using Loc = std::source_location;

// Thrown only while a Python exception is pending; remembers the statement that failed.
struct PyError {
  Loc where;
};

[[noreturn]] void fail(Loc where = Loc::current());

// Sets an exception of the given type and throws.
[[noreturn]] void raise(PyObject* type, const char* message, Loc where = Loc::current());
[[noreturn]] void raise_format(Loc where, PyObject* type, const char* format, ...);

// A new reference from the C API: null means an error is set.
inline Ref check(PyObject* p, Loc where = Loc::current()) {
  if (!p) fail(where);
  return Ref::steal(p);
}
inline void check_status(int status, Loc where = Loc::current()) {
  if (status < 0) fail(where);
}

// Sets the pending exception aside for its lifetime and puts it back afterwards,
// discarding anything raised in between.
class ErrorStash {
 public:
  ErrorStash() noexcept;
  ~ErrorStash();
  ErrorStash(const ErrorStash&) = delete;
  ErrorStash& operator=(const ErrorStash&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_ = nullptr;
#else
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
#endif
};

// Adds a synthetic traceback entry "function" at the source position of a statement.
void add_traceback(const char* function, Loc where) noexcept;

// The error exit of a function: converts whatever is propagating (re-thrown inside) into a
// pending Python exception with the function's traceback entry, and returns null.
PyObject* error_exit(const char* function) noexcept;

// Length of an array dimension as the 32-bit count the loops use; larger series are refused.
int32_t length32(Py_ssize_t n, const char* what, Loc where = Loc::current());

// ValueError unless an array (a result of a call, or an argument) is long enough for the loop indices.
void require_length(Py_ssize_t have, int64_t need, const char* what, Loc where = Loc::current());

}  // namespace corvane
