// Errors: one C++ exception meaning "a Python error is set", carried to each entry's boundary. It
// remembers the statement that failed, for the module's traceback entries.
#pragma once

#include "frame/py.hpp"
#include "frame/ref.hpp"

#include <source_location>

namespace corvane {

using Loc = std::source_location;

// Thrown only while a Python exception is pending.
struct PyError {
  Loc where;
};

[[noreturn]] void fail(Loc where = Loc::current());

// Sets an exception of the given type and throws.
[[noreturn]] void raise(PyObject* type, const char* message, Loc where = Loc::current());

// A PyErr_Format format with the statement that raises it: the call's own, unless given.
struct Format {
  const char* text;
  Loc where;
  Format(const char* text_, Loc where_ = Loc::current()) noexcept : text(text_), where(where_) {}
};
[[noreturn]] void raise_formatted(Loc where, PyObject* type, const char* format, ...);

// raise_format(PyExc_ValueError, "%s has %zd", what, n), or {format, where} for a caller's statement.
template <class... Args>
[[noreturn]] inline void raise_format(PyObject* type, Format format, Args... args) {
  raise_formatted(format.where, type, format.text, args...);
}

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

}  // namespace corvane
