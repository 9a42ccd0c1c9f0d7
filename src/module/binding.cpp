/*
 * Turns the arguments of a Python call, positional values followed by keyword values, into C
 * doubles, int32s and borrowed object pointers, and checks objects against the ndarray type held
 * in the module state. Parameter names have to be filled in by prepare_signature before keywords
 * can be matched. Binding first sorts the arguments into one slot per parameter, then converts the
 * slots in parameter order. Array slots are passed on unchecked, so type and None tests are
 * separate calls.
 */
#include "module/binding.hpp"

#include "module/calls.hpp"
#include "module/state.hpp"

#include <algorithm>

namespace corvane {

// Returns -1 with a Python error set on failure. Names already present are kept, so a repeated
// call only fills the gaps. Interning is what lets find_keyword usually succeed on pointer
// identity alone.
int prepare_signature(Signature& sig) noexcept {
  for (int i = 0; i < sig.count; ++i) {
    if (!sig.names[i]) {
      sig.names[i] = PyUnicode_InternFromString(sig.params[i].name);
      if (!sig.names[i] || PyObject_Hash(sig.names[i]) == -1) return -1;
    }
  }
  return 0;
}

namespace {

// Expects `given` to lie outside [required, count]. With required 2 and count 4, one argument
// gives "at least 2 positional arguments (1 given)"; with both equal to 3, five give "exactly 3
// positional arguments (5 given)".
[[noreturn]] void count_error(const Signature& sig, Py_ssize_t given, Loc where) {
  const bool exact = sig.required == sig.count;
  const char* word;
  Py_ssize_t expected;
  if (given < sig.required) {
    word = "at least";
    expected = sig.required;
  } else {
    word = "at most";
    expected = sig.count;
  }
  if (exact) word = "exactly";
  raise_format(PyExc_TypeError, {"%.200s() takes %.8s %zd positional argument%.1s (%zd given)", where},
               sig.name, word, expected, expected == 1 ? "" : "s", given);
}

// Position of a parameter name among the keyword names: identity first, then equality.
Py_ssize_t find_keyword(PyObject* name, PyObject* kwnames, Loc where) {
  Py_ssize_t k = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t j = 0; j < k; ++j) {
    if (PyTuple_GET_ITEM(kwnames, j) == name) return j;
  }
  // The identity pass misses names built at run time, so compare by value before giving up.
  for (Py_ssize_t j = 0; j < k; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    if (PyUnicode_CheckExact(key)) {
      if (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) && PyUnicode_Compare(key, name) == 0) {
        return j;
      }
      // PyUnicode_Compare returns -1 both for "less than" and for an error; only the error
      // indicator tells them apart.
      if (PyErr_Occurred()) fail(where);
    } else {
      int equal = PyObject_RichCompareBool(key, name, Py_EQ);
      if (equal < 0) fail(where);
      if (equal) return j;
    }
  }
  return -1;
}

// Both arguments must be str objects, since the lengths are read unchecked; match_remaining tests
// the key first.
bool same_name(PyObject* key, PyObject* name, Loc where) {
  if (key == name) return true;
  if (PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(name)) return false;
  int cmp = PyUnicode_Compare(key, name);
  if (cmp == -1 && PyErr_Occurred()) fail(where);
  return cmp == 0;
}

// Keywords left over after the parameters took theirs: bind what matches, report the rest.
void match_remaining(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Bound& bound, PyObject** slots, Loc where) {
  Py_ssize_t k = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t j = 0; j < k; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    if (!PyUnicode_Check(key)) {
      raise_format(PyExc_TypeError, {"%.200s() keywords must be strings", where}, sig.name);
    }
    bool matched = false;
    // Starts at nargs so a keyword can't replace a positional value; a match among the earlier
    // parameters is reported below as a duplicate.
    for (int i = static_cast<int>(nargs); i < sig.count && !matched; ++i) {
      if (same_name(key, sig.names[i], where)) {
        slots[i] = args[nargs + j];
        matched = true;
      }
    }
    if (matched) continue;
    for (int i = 0; i < nargs; ++i) {
      if (same_name(key, sig.names[i], where)) {
        raise_format(PyExc_TypeError, {"%s() got multiple values for keyword argument '%U'", where},
                     sig.name, key);
      }
    }
    raise_format(PyExc_TypeError, {"%s() got an unexpected keyword argument '%U'", where}, sig.name, key);
  }
  (void)bound;
}

}  // namespace

// The value of keyword j is args[nargs + j]. For parameters a, b and optional c, called with one
// positional and kwnames (c, b), b is found at j = 1 and takes args[2], then c at j = 0 takes
// args[1]. The signature may have at most kMaxParams parameters.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Bound& bound, Loc where) {
  PyObject* slots[kMaxParams] = {};
  const Py_ssize_t k = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (k == 0) {
    if (nargs < sig.required || nargs > sig.count) count_error(sig, nargs, where);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  } else {
    if (nargs > sig.count) count_error(sig, nargs, where);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    Py_ssize_t used = 0;
    for (int i = static_cast<int>(nargs); i < sig.required; ++i) {
      Py_ssize_t j = find_keyword(sig.names[i], kwnames, where);
      // Parameters before i are all filled, so i serves as the number given: one positional, the
      // second by keyword and the third missing reports 2.
      if (j < 0) count_error(sig, i, where);
      slots[i] = args[nargs + j];
      ++used;
    }
    // Starting at the larger bound leaves optional parameters already passed by position alone;
    // the loop ends once every keyword is used.
    for (int i = std::max(static_cast<int>(nargs), sig.required); i < sig.count && used < k; ++i) {
      Py_ssize_t j = find_keyword(sig.names[i], kwnames, where);
      if (j >= 0) {
        slots[i] = args[nargs + j];
        ++used;
      }
    }
    if (used < k) match_remaining(sig, args, nargs, kwnames, bound, slots, where);
  }
  // Conversion can run Python code such as __int__, so it waits until the whole call shape has
  // been accepted.
  for (int i = 0; i < sig.count; ++i) {
    const Param& p = sig.params[i];
    switch (p.kind) {
      case Kind::Double:
        bound.real[i] = slots[i] ? to_double(slots[i], where) : p.default_double;
        break;
      case Kind::Int:
        bound.integer[i] = slots[i] ? convert_int32(slots[i], where) : p.default_int;
        break;
      case Kind::Array:
        // Stays null when the argument was omitted; no reference is taken, so the caller's
        // arguments must outlive `bound`.
        bound.object[i] = slots[i];
        break;
    }
  }
}

namespace {

int32_t int_value(PyObject* integer, Loc where) {
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  // -1 is also a legitimate value, and an overflow returns -1 without setting an error, hence the
  // three conditions.
  if (value == -1 && !overflow && PyErr_Occurred()) fail(where);
  // 2147483647 passes and 2147483648 raises; `overflow` covers values beyond long long, such as
  // 2**70.
  if (overflow || value < INT32_MIN || value > INT32_MAX) {
    raise(PyExc_OverflowError, "value too large to convert to int", where);
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// Ints and their subclasses are read directly, so True gives 1. Other objects go through their
// nb_int slot, so the float 3.7 gives 3, while a str, which has no such slot, raises TypeError.
int32_t convert_int32(PyObject* object, Loc where) {
  if (PyLong_Check(object)) return int_value(object, where);
  PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (!number || !number->nb_int) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    fail(where);
  }
  Ref result = check(number->nb_int(object), where);
  // Calling the slot directly skips the result check that int() makes, so it is repeated here: a
  // non-int is an error, a strict subclass only a warning.
  if (!PyLong_CheckExact(result.get())) {
    if (!PyLong_Check(result.get())) {
      raise_format(PyExc_TypeError, {"__%.4s__ returned non-%.4s (type %.200s)", where}, "int", "int",
                   Py_TYPE(result.get())->tp_name);
    }
    // A negative result means the warning filters turned the warning into an exception, which has
    // to propagate.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an instance of "
                         "a strict subclass of int is deprecated, and may be removed in a future version "
                         "of Python.",
                         Py_TYPE(result.get())->tp_name) < 0) {
      fail(where);
    }
  }
  return int_value(result.get(), where);
}

namespace {

PyTypeObject* ndarray_type() noexcept { return state().types[kNdarrayType]; }

}  // namespace

// False, with no Python error set, while the ndarray type isn't loaded; callers that must tell
// this from a mismatch test the type themselves.
bool is_ndarray(PyObject* object) noexcept {
  PyTypeObject* type = ndarray_type();
  return type && (Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type));
}

// Reports failure by returning false with the Python error set, instead of raising through a Loc.
// None is accepted here; require_array is the check that refuses it.
bool argument_type_ok(PyObject* object, const char* param_name) noexcept {
  PyTypeObject* type = ndarray_type();
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "Missing type object");
    return false;
  }
  if (object == Py_None || is_ndarray(object)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               param_name, type->tp_name, Py_TYPE(object)->tp_name);
  return false;
}

// Like argument_type_ok, lets None through, but a mismatch leaves through raise_format and so
// never returns to the caller.
void result_type_test(PyObject* object, Loc where) {
  if (object == Py_None) return;
  PyTypeObject* type = ndarray_type();
  if (!type) raise(PyExc_SystemError, "Missing type object", where);
  if (is_ndarray(object)) return;
  raise_format(PyExc_TypeError, {"Cannot convert %.200s to %.200s", where}, Py_TYPE(object)->tp_name,
               type->tp_name);
}

// Tests for None only; an object of a wrong type passes, so this complements argument_type_ok and
// doesn't replace it.
void require_array(PyObject* object, const char* function, const char* param_name, Loc where) {
  if (object == Py_None) {
    raise_format(PyExc_TypeError, {"%s() argument '%s' must be a numpy.ndarray, not None", where}, function,
                 param_name);
  }
}

}  // namespace corvane
