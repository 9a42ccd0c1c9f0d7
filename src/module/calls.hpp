// The call protocol and the Python-level operations the bodies use (calls, numbers, subscription).
#pragma once

#include "module/errors.hpp"
#include "frame/ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace corvane {

// callable(*args, **kwargs) through the type's call slot, under the recursion guard.
Ref call_object(PyObject* callable, PyObject* args, PyObject* kwargs, Loc where = Loc::current());
// callable(*args) for arguments held in an array.
Ref call_vector(PyObject* callable, PyObject* const* args, Py_ssize_t count, Loc where = Loc::current());

// A call site: a bound method is split into its function and instance first.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, Loc where = Loc::current());

using Keyword = std::pair<PyObject*, PyObject*>;
// callable(*args, **{name: value, ...}) with a fresh argument tuple and keyword dict.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<Keyword> keywords, Loc where = Loc::current());

Ref py_int(int64_t value, Loc where = Loc::current());
Ref py_float(double value, Loc where = Loc::current());
Ref py_slice(PyObject* start, PyObject* stop, PyObject* step, Loc where = Loc::current());
Ref py_tuple(std::initializer_list<PyObject*> items, Loc where = Loc::current());

// The float conversion: an exact float is read directly, anything else through float().
double to_double(PyObject* object, Loc where = Loc::current());

Ref add(PyObject* a, PyObject* b, Loc where = Loc::current());
Ref subtract(PyObject* a, PyObject* b, Loc where = Loc::current());
Ref multiply(PyObject* a, PyObject* b, Loc where = Loc::current());
Ref bit_and(PyObject* a, PyObject* b, Loc where = Loc::current());

// object[key] with plain Python semantics.
Ref get_item(PyObject* object, PyObject* key, Loc where = Loc::current());
// object[index]; a negative index counts from the end.
Ref get_item_int(PyObject* object, Py_ssize_t index, Loc where = Loc::current());
// object[key] = value.
void set_item(PyObject* object, PyObject* key, PyObject* value, Loc where = Loc::current());
// object == k for a small non-negative integer k (an array gives its element-wise result).
Ref equals_small_int(PyObject* object, long k, Loc where = Loc::current());

}  // namespace corvane
