/*
 * Turns Python errors into C++ exceptions: the error indicator is set first, then PyError is
 * thrown with its place of origin.
 */
#include "frame/errors.hpp"

#include <cstdarg>

namespace corvane {

void fail(Loc where) {
  // Keeps a PyError from travelling without a Python error behind it.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw PyError{where};
}

void raise(PyObject* type, const char* message, Loc where) {
  PyErr_SetString(type, message);
  throw PyError{where};
}

void raise_formatted(Loc where, PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw PyError{where};
}

#if PY_VERSION_HEX >= 0x030C0000
ErrorStash::ErrorStash() noexcept : exc_(PyErr_GetRaisedException()) {}
// Drops any error raised since construction, then puts back the saved one, or none.
ErrorStash::~ErrorStash() {
  PyErr_Clear();
  PyErr_SetRaisedException(exc_);
}
#else
ErrorStash::ErrorStash() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
ErrorStash::~ErrorStash() {
  PyErr_Clear();
  PyErr_Restore(type_, value_, tb_);
}
#endif

}  // namespace corvane
