// The module's side of errors: a traceback entry for the failing statement at each function's
// boundary, and the length checks its loops need.
#pragma once

#include "frame/errors.hpp"

#include <cstdint>

namespace corvane {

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
