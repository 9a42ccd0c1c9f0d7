// Argument binding, conversions and type tests: the entry frame every module function shares.
#pragma once

#include "module/errors.hpp"
#include "frame/ref.hpp"

#include <cstdint>

namespace corvane {

enum class Kind { Array, Double, Int };

struct Param {
  const char* name;
  Kind kind;
  double default_double = 0.0;  // used as a native value when an optional parameter is not given
  int32_t default_int = 0;
};

inline constexpr int kMaxParams = 8;

// One static table per function; `names` is filled with the interned parameter names at start-up.
struct Signature {
  const char* name;      // as in messages: "ewma"
  const char* qualname;  // as in traceback entries: "corvane.ewma"
  const Param* params;
  int count;
  int required;
  PyObject* names[kMaxParams] = {};
};

struct Bound {
  PyObject* object[kMaxParams] = {};  // borrowed: arrays as given (None included)
  double real[kMaxParams] = {};
  int32_t integer[kMaxParams] = {};
};

// Interns the parameter names of a signature (start-up).
int prepare_signature(Signature& sig) noexcept;

// Binds the fast-call arguments to the parameters and converts the scalars; throws on failure.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Bound& bound, Loc where);

int32_t convert_int32(PyObject* object, Loc where = Loc::current());

// The argument type test: None, numpy.ndarray or a subclass passes. Returns false with an error set.
bool argument_type_ok(PyObject* object, const char* param_name) noexcept;
// The result type test for arrays a body obtains from calls; throws on failure.
void result_type_test(PyObject* object, Loc where = Loc::current());
bool is_ndarray(PyObject* object) noexcept;

// The fast-call entry of a function: binds, converts, tests, runs the body and converts a failure
// into the function's error exit. A failed argument type test adds no traceback entry.
template <class Body>
PyObject* enter(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Body&& body, Loc where = Loc::current()) noexcept {
  Bound bound;
  try {
    bind_arguments(sig, args, nargs, kwnames, bound, where);
  } catch (...) {
    return error_exit(sig.qualname);
  }
  for (int i = 0; i < sig.count; ++i) {
    if (sig.params[i].kind == Kind::Array && !argument_type_ok(bound.object[i], sig.params[i].name)) {
      return nullptr;
    }
  }
  try {
    return body(bound).release();
  } catch (...) {
    return error_exit(sig.qualname);
  }
}

// Rejects None where a body needs an array; the frame lets None through the type test.
void require_array(PyObject* object, const char* function, const char* param_name,
                   Loc where = Loc::current());

}  // namespace corvane

// Declares the fast-call entry of a module function.
#define CORVANE_FASTCALL_ENTRY(fn) \
  PyObject* fn##_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept
