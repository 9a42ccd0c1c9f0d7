/*
 * Makes Python calls and basic object operations for the C++ bodies, handing results back as owned
 * Refs and throwing failures with the caller's source position. call splits a bound method and
 * passes an argument array to call_vector, which calls plain functions and method descriptors
 * directly and packs a tuple for other callables. That tuple, like the tuple and dict of call_kw,
 * goes to call_object and the type's call slot. Calls without arguments share the empty tuple in
 * state(), so it has to exist before the first of them.
 */
#include "module/calls.hpp"

#include "frame/gil.hpp"
#include "module/state.hpp"

#include <vector>

namespace corvane {

namespace {

// The direct paths exist for the callable kinds the interpreter itself calls without a tuple.
bool has_direct_path(PyObject* callable) {
  // Classes, partial objects and instances with __call__ give false here and are called with an
  // argument tuple instead.
  return PyCFunction_Check(callable) || PyFunction_Check(callable) ||
         Py_IS_TYPE(callable, &PyMethodDescr_Type);
}

// A null result with no exception pending gets a SystemError first, because the thrown failure is
// later reported through the pending Python exception.
Ref null_result_check(PyObject* result, Loc where) {
  if (!result) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
    fail(where);
  }
  return Ref::steal(result);
}

}  // namespace

Ref call_object(PyObject* callable, PyObject* args, PyObject* kwargs, Loc where) {
  ternaryfunc slot = Py_TYPE(callable)->tp_call;
  // A type without a call slot is not callable; PyObject_Call raises the usual TypeError for it.
  if (!slot) return check(call_interpreter([&] { return PyObject_Call(callable, args, kwargs); }), where);
  if (Py_EnterRecursiveCall(" while calling a Python object")) fail(where);
  PyObject* result = call_interpreter([&] { return slot(callable, args, kwargs); });
  // Leave before the result is examined: null_result_check throws on null, and the recursion depth
  // would otherwise stay one too high.
  Py_LeaveRecursiveCall();
  return null_result_check(result, where);
}

Ref call_vector(PyObject* callable, PyObject* const* args, Py_ssize_t count, Loc where) {
  if (has_direct_path(callable)) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) fail(where);
    PyObject* result =
        call_interpreter([&] { return PyObject_Vectorcall(callable, args, static_cast<size_t>(count), nullptr); });
    Py_LeaveRecursiveCall();
    return null_result_check(result, where);
  }
  Ref tuple;
  if (count == 0) {
    tuple = Ref::borrow(state().empty_tuple);
  } else {
    tuple = check(PyTuple_New(count), where);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // PyTuple_SET_ITEM steals a reference while args are only borrowed from the caller, so each
      // item needs one of its own.
      Py_INCREF(args[i]);
      PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
  }
  return call_object(callable, tuple.get(), nullptr, where);
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, Loc where) {
  if (PyMethod_Check(callable) && PyMethod_GET_SELF(callable)) {
    // Function and instance are held for the whole call, since the called code may drop the last
    // other reference to the method object.
    Ref function = Ref::borrow(PyMethod_GET_FUNCTION(callable));
    Ref self = Ref::borrow(PyMethod_GET_SELF(callable));
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** argv = small;
    // The instance takes one slot: seven arguments still fit the stack array, eight make nine
    // entries and need the vector.
    if (args.size() + 1 > 8) {
      large.resize(args.size() + 1);
      argv = large.data();
    }
    argv[0] = self.get();
    Py_ssize_t i = 1;
    for (PyObject* a : args) argv[i++] = a;
    return call_vector(function.get(), argv, i, where);
  }
  return call_vector(callable, args.begin(), static_cast<Py_ssize_t>(args.size()), where);
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<Keyword> keywords, Loc where) {
  Ref tuple = py_tuple(args, where);
  Ref dict = check(PyDict_New(), where);
  for (const Keyword& kw : keywords) check_status(PyDict_SetItem(dict.get(), kw.first, kw.second), where);
  return call_object(callable, tuple.get(), dict.get(), where);
}

Ref py_int(int64_t value, Loc where) { return check(PyLong_FromLongLong(value), where); }
Ref py_float(double value, Loc where) { return check(PyFloat_FromDouble(value), where); }

Ref py_slice(PyObject* start, PyObject* stop, PyObject* step, Loc where) {
  return check(PySlice_New(start, stop, step), where);
}

Ref py_tuple(std::initializer_list<PyObject*> items, Loc where) {
  if (items.size() == 0) return Ref::borrow(state().empty_tuple);
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())), where);
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    Py_INCREF(item);
    PyTuple_SET_ITEM(tuple.get(), i++, item);
  }
  return tuple;
}

double to_double(PyObject* object, Loc where) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  double value = PyFloat_AsDouble(object);
  // -1.0 is both a valid value and the error mark; only a pending exception tells them apart.
  if (value == -1.0 && PyErr_Occurred()) fail(where);
  return value;
}

Ref add(PyObject* a, PyObject* b, Loc where) { return check(PyNumber_Add(a, b), where); }
Ref subtract(PyObject* a, PyObject* b, Loc where) { return check(PyNumber_Subtract(a, b), where); }
Ref multiply(PyObject* a, PyObject* b, Loc where) { return check(PyNumber_Multiply(a, b), where); }
Ref bit_and(PyObject* a, PyObject* b, Loc where) { return check(PyNumber_And(a, b), where); }

Ref get_item(PyObject* object, PyObject* key, Loc where) {
  return check(PyObject_GetItem(object, key), where);
}

Ref get_item_int(PyObject* object, Py_ssize_t index, Loc where) {
  if (PyTuple_CheckExact(object) || PyList_CheckExact(object)) {
    Py_ssize_t size = Py_SIZE(object);
    // With five items, -1 becomes 4 and is read directly, while -6 becomes -1 and fails the range
    // test. The original index then goes through get_item, so Python raises its own IndexError.
    Py_ssize_t wrapped = index < 0 ? index + size : index;
    if (wrapped >= 0 && wrapped < size) {
      PyObject* item = PyTuple_CheckExact(object) ? PyTuple_GET_ITEM(object, wrapped)
                                                  : PyList_GET_ITEM(object, wrapped);
      return Ref::borrow(item);
    }
  }
  Ref key = py_int(index, where);
  return get_item(object, key.get(), where);
}

void set_item(PyObject* object, PyObject* key, PyObject* value, Loc where) {
  check_status(PyObject_SetItem(object, key, value), where);
}

Ref equals_small_int(PyObject* object, long k, Loc where) {
  if (PyLong_CheckExact(object)) {
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) fail(where);
    // An int too large for long comes back as -1 with overflow set and no exception; it cannot
    // equal k, so the answer is False.
    return Ref::borrow(!overflow && value == k ? Py_True : Py_False);
  }
  if (PyFloat_CheckExact(object)) {
    return Ref::borrow(PyFloat_AS_DOUBLE(object) == static_cast<double>(k) ? Py_True : Py_False);
  }
  // Int and float subclasses, bool included, also come here, and the result is whatever their ==
  // returns, not necessarily a bool.
  Ref other = py_int(k, where);
  return check(PyObject_RichCompare(object, other.get(), Py_EQ), where);
}

}  // namespace corvane
