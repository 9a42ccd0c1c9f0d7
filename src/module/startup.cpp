// Module start-up: the initialisation exports, the create and exec phases, the NumPy C-API import,
// the checked type imports and the binding of the namespace.
#define CORVANE_OWNS_NUMPY_API
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"  // NumPy's own import helper, which is not used
#endif
#include "frame/py.hpp"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "indicators/indicators.hpp"
#include "module/calls.hpp"
#include "module/errors.hpp"
#include "module/lookup.hpp"
#include "module/numpy_fast.hpp"
#include "module/state.hpp"

#include <cstdio>
#include <string>

namespace corvane {

namespace {

// Serves three uses that must agree: the text of the version warning, the key in sys.modules and
// the __module__ of the bound functions.
constexpr const char* kModuleName = "corvane";
constexpr const char* kInitName = "init corvane";

// ---- create phase -------------------------------------------------------------------------------

int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
  // A spec without this attribute is no error: the AttributeError is cleared and the key stays
  // unset. Any other exception stays pending and is reported as -1.
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  int status = 0;
  // With allow_none false a None value is skipped. A plain module has None for
  // submodule_search_locations, and storing that as __path__ would make the import system take it
  // for a package.
  if (allow_none || value != Py_None) status = PyDict_SetItemString(dict, to, value);
  Py_DECREF(value);
  return status;
}

// The create slot returns a new reference, or null with an exception set. It does not store the
// module in the state; exec_steps does that, so a second load after a successful one gets the same
// object back here and exec_module then has nothing to do.
PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
  State& s = state();
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  // The value -1 means that no interpreter has been recorded, and it is also what
  // PyInterpreterState_GetID returns on failure. A failed call therefore leaves the record empty
  // and the next load tries again.
  if (s.interpreter_id == -1) {
    s.interpreter_id = current;
    if (current == -1) return nullptr;
  } else if (current != s.interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (s.module) {
    Py_INCREF(s.module);
    return s.module;
  }
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());
  if (!dict) return nullptr;
  if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    return nullptr;
  }
  return module.release();
}

// ---- exec phase ---------------------------------------------------------------------------------

// The interpreter's version as one number: up to four components, one byte each from the top.
unsigned long parse_version(const char* text) {
  // "3.11.4 (main, ...)" gives 3 * 0x1000000 + 11 * 0x10000 + 4 * 0x100 = 0x030B0400. Reading
  // stops at the first character after a number that is not a dot, here the space.
  unsigned long version = 0;
  for (int k = 0; k < 4; ++k) {
    unsigned long component = 0;
    while (*text >= '0' && *text <= '9') component = component * 10 + static_cast<unsigned long>(*text++ - '0');
    version += component * (0x1000000UL >> (8 * k));
    if (*text != '.') break;
    ++text;
  }
  return version & 0xFFFFFFFFUL;
}

// Only major and minor count. A build for 3.11 gives 0x030B0000, which equals 0x030B0400 with its
// low 16 bits masked off, so a different micro release passes silently.
void check_python_version() {
  const unsigned long runtime = parse_version(Py_GetVersion());
  const unsigned long built = (static_cast<unsigned long>(PY_MAJOR_VERSION) << 24) |
                              (static_cast<unsigned long>(PY_MINOR_VERSION) << 16);
  if ((runtime & 0xFFFF0000UL) == built) return;
  char message[200];
  std::snprintf(message, sizeof message, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", static_cast<int>(runtime >> 24),
                static_cast<int>((runtime >> 16) & 0xFF));
  // A null category means RuntimeWarning. The call returns a negative value when the warning
  // filters turn the warning into an exception, and only then does a mismatch stop the start-up.
  if (PyErr_WarnEx(nullptr, message, 1) < 0) fail();
}

// Replaces whatever exception is pending with one ImportError. The text of the pending exception
// wins over the reason passed in, so callers pass null when a Python call has just failed and a
// text when they found the problem themselves.
[[noreturn]] void numpy_import_failed(const char* reason) {
  std::string detail = reason ? reason : "";
  if (PyErr_Occurred()) {
#if PY_VERSION_HEX >= 0x030C0000
    Ref exc = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), tbr = Ref::steal(tb);
    Ref exc = Ref::steal(value);
#endif
    if (exc) {
      Ref text = Ref::steal(PyObject_Str(exc.get()));
      const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
      // The UTF-8 buffer belongs to the string object, which dies at the end of this block, so the
      // text is copied into detail here. If str() of the exception failed, detail keeps the passed
      // reason and the new error is cleared below.
      if (utf8) detail = utf8;
    }
  }
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "numpy.core.multiarray failed to import (%s)", detail.c_str());
  fail();
}

// Finds NumPy's function table and checks it against the headers. The table pointer has to be
// stored before the first PyArray_ call, because those calls are macros that index into it.
void import_numpy_api() {
  PyObject* multiarray = PyImport_ImportModule("numpy._core._multiarray_umath");
  // NumPy 2 keeps this module under numpy._core, older releases under numpy.core. Only a missing
  // module leads to the second try; an error raised while NumPy loads is reported as it is.
  if (!multiarray && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    PyErr_Clear();
    multiarray = PyImport_ImportModule("numpy.core._multiarray_umath");
  }
  if (!multiarray) numpy_import_failed(nullptr);
  Ref capsule = Ref::steal(PyObject_GetAttrString(multiarray, "_ARRAY_API"));
  Py_DECREF(multiarray);
  if (!capsule) numpy_import_failed(nullptr);
  if (!PyCapsule_CheckExact(capsule.get())) numpy_import_failed("_ARRAY_API is not a capsule");
  // PyCapsule_GetPointer compares the name it is given with the capsule's own, and NumPy creates
  // this capsule without one, hence the null.
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (!table) numpy_import_failed("_ARRAY_API is a null pointer");
  state().numpy_api = table;
  PyArray_API = table;
  // NumPy's rule: headers of a newer or equal ABI run on an older NumPy, never the reverse.
  if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                  static_cast<unsigned>(NPY_VERSION), static_cast<unsigned>(PyArray_GetNDArrayCVersion()));
    numpy_import_failed(reason);
  }
  const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
#if NPY_ABI_VERSION >= 0x02000000
  // NumPy 2 headers read this variable to choose between the old and new layouts of some structs.
  // It must be set before those accessors are used, as this function takes the place of NumPy's
  // import helper.
  PyArray_RUNTIME_VERSION = static_cast<int>(feature);
#endif
  // The feature version grows as functions are added to the table. Code built for a higher one
  // could index entries that the running NumPy does not have.
  if (static_cast<unsigned>(NPY_FEATURE_VERSION) > feature) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "module compiled against NumPy C-API version 0x%x but the running NumPy has 0x%x",
                  static_cast<unsigned>(NPY_FEATURE_VERSION), feature);
    numpy_import_failed(reason);
  }
  if (PyArray_GetEndianness() != NPY_CPU_LITTLE) numpy_import_failed("the running NumPy is not little-endian");
}

// Decides only about a type larger than the header says: Warn reports it, Ignore accepts it. A
// type that is too small is an error in both modes.
enum class SizeCheck { Warn, Ignore };

// Fetches a class and compares its instance size with the struct this module was compiled with.
// Returns an owned reference that the caller has to store or release.
PyTypeObject* import_checked_type(PyObject* module, const char* module_name, const char* class_name,
                                  size_t expected, SizeCheck mode) {
  Ref object = check(PyObject_GetAttrString(module, class_name));
  if (!PyType_Check(object.get())) {
    raise_format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
  }
  auto* type = reinterpret_cast<PyTypeObject*>(object.get());
  const Py_ssize_t basic = type->tp_basicsize;
  Py_ssize_t item = type->tp_itemsize;
  if (item) {
    // A header struct may include the first item of a variable-sized type, padding included, so
    // one item is added to the basic size and rounded up to the struct's tail. For an expected
    // size of 36 an item of 1 byte counts as 4, since 36 % 8 is 4; for 40 it counts as 8.
    const Py_ssize_t align = (expected % 8) ? static_cast<Py_ssize_t>(expected % 8) : 8;
    if (item < align) item = align;
  }
  const auto want = static_cast<Py_ssize_t>(expected);
  // Too small an object means that compiled field accesses would reach past its end, so this
  // cannot be just a warning.
  if (basic + item < want) {
    raise_format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd "
                 "from PyObject",
                 module_name, class_name, want, basic + item);
  }
  // The item is left out here: only a basic size above the header's counts as growth. With 16
  // expected, a basic size of 24 warns and one of 16 does not.
  if (mode == SizeCheck::Warn && basic > want) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "%s.%s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from "
                  "PyObject",
                  module_name, class_name, want, basic);
    if (PyErr_WarnEx(nullptr, message, 0) < 0) fail();
  }
  return reinterpret_cast<PyTypeObject*>(object.release());
}

void import_types() {
  State& s = state();
  {
    Ref builtins = check(PyImport_ImportModule("builtins"));
    s.types[kTypeType] = import_checked_type(builtins.get(), "builtins", "type", sizeof(PyHeapTypeObject), SizeCheck::Warn);
  }
  Ref numpy = check(PyImport_ImportModule("numpy"));
  struct Row {
    ImportedType slot;
    const char* name;
    size_t size;
    SizeCheck mode;
  };
  // The scalar classes are measured against a bare object header, so an extra field in one of them
  // is reported. The structs with fields of their own may be larger without notice.
  const Row rows[] = {
      {kDtypeType, "dtype", sizeof(PyArray_Descr), SizeCheck::Ignore},
      {kFlatiterType, "flatiter", sizeof(PyArrayIterObject), SizeCheck::Ignore},
      {kBroadcastType, "broadcast", sizeof(PyArrayMultiIterObject), SizeCheck::Ignore},
      {kNdarrayType, "ndarray", sizeof(PyArrayObject_fields), SizeCheck::Ignore},
      {kGenericType, "generic", sizeof(PyObject), SizeCheck::Warn},
      {kNumberType, "number", sizeof(PyObject), SizeCheck::Warn},
      {kIntegerType, "integer", sizeof(PyObject), SizeCheck::Warn},
      {kSignedIntegerType, "signedinteger", sizeof(PyObject), SizeCheck::Warn},
      {kUnsignedIntegerType, "unsignedinteger", sizeof(PyObject), SizeCheck::Warn},
      {kInexactType, "inexact", sizeof(PyObject), SizeCheck::Warn},
      {kFloatingType, "floating", sizeof(PyObject), SizeCheck::Warn},
      {kComplexFloatingType, "complexfloating", sizeof(PyObject), SizeCheck::Warn},
      {kFlexibleType, "flexible", sizeof(PyObject), SizeCheck::Warn},
      {kCharacterType, "character", sizeof(PyObject), SizeCheck::Warn},
      {kUfuncType, "ufunc", sizeof(PyUFuncObject), SizeCheck::Ignore},
  };
  for (const Row& row : rows) {
    PyTypeObject* type = import_checked_type(numpy.get(), "numpy", row.name, row.size, row.mode);
    // An earlier exec that failed may have left a type in this slot, because a failure clears only
    // the module and its dict. The new type is already in hand when the old one is released.
    Py_XDECREF(s.types[row.slot]);
    s.types[row.slot] = type;
  }
}

// Level 0 makes the import absolute. For a dotted name the from-list decides the result: without
// one the top package comes back, with a non-empty one the submodule itself.
Ref import_absolute(PyObject* name, PyObject* from_list) {
  Ref locals = check(PyDict_New());
  return check(PyImport_ImportModuleLevelObject(name, state().namespace_dict, locals.get(), from_list, 0));
}

// Does the second half of "from module import name". When the attribute is missing, sys.modules is
// asked for "module.name", which finds a submodule that is loaded but not yet set on its parent,
// as happens in circular imports.
Ref import_name_from(PyObject* module, PyObject* name) {
  getattrofunc slot = Py_TYPE(module)->tp_getattro;
  PyObject* value = slot ? slot(module, name) : PyObject_GetAttr(module, name);
  if (value) return Ref::steal(value);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    Ref module_name = Ref::steal(PyObject_GetAttr(module, names().dunder_name));
    if (module_name) {
      Ref dotted = Ref::steal(PyUnicode_FromFormat("%S.%S", module_name.get(), name));
      if (dotted) {
        PyObject* submodule = PyImport_GetModule(dotted.get());
        if (submodule) return Ref::steal(submodule);
      }
    }
  }
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  fail();
}

// The dict takes a reference of its own, so callers keep theirs and release it as usual.
void bind_global(PyObject* name, PyObject* value) {
  check_status(PyDict_SetItem(state().namespace_dict, name, value));
}

void import_into_namespace() {
  const Names& n = names();
  // import numpy as np: the registry entry unless it is still initialising.
  Ref numpy = Ref::steal(PyImport_GetModule(n.numpy));
  if (numpy) {
    bool initialising = false;
    Ref spec = Ref::steal(getattr_quiet(numpy.get(), n.dunder_spec));
    if (spec) {
      Ref flag = Ref::steal(getattr_quiet(spec.get(), n.initializing));
      if (flag) {
        int truth = PyObject_IsTrue(flag.get());
        if (truth < 0) fail();
        initialising = truth != 0;
      }
    }
    // Either lookup above can come back null just because the attribute is absent. Only a pending
    // exception is a failure.
    if (PyErr_Occurred()) fail();
    // Another thread may still be running NumPy's top-level code. The full import waits for it,
    // where the plain registry entry could lack names that are needed next.
    if (initialising) numpy = import_absolute(n.numpy, nullptr);
  } else {
    PyErr_Clear();
    numpy = import_absolute(n.numpy, nullptr);
  }
  bind_global(n.np, numpy.get());
  check_status(capture_numpy_functions(numpy.get()));

  struct FromImport {
    PyObject* module;
    PyObject* name;
  };
  for (const FromImport& from : {FromImport{n.sklearn_kernel_ridge, n.KernelRidge},
                                 FromImport{n.sklearn_model_selection, n.GridSearchCV}}) {
    Ref list = check(PyList_New(1));
    // PyList_SET_ITEM takes over a reference, while the name has to stay alive in the state, so
    // the list gets one of its own.
    Py_INCREF(from.name);
    PyList_SET_ITEM(list.get(), 0, from.name);
    Ref module = import_absolute(from.module, list.get());
    Ref value = import_name_from(module.get(), from.name);
    bind_global(from.name, value.get());
  }
}

// Derives both the Python name and the C entry point from one token: ewma gives "ewma" and
// ewma_entry. The cast goes through void (*)(void) because the entry does not have the PyCFunction
// signature; the METH_ flags tell the interpreter how to call it.
#define CORVANE_FASTCALL_DEF(fn) \
  {#fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn##_entry)), METH_FASTCALL | METH_KEYWORDS, nullptr}

// The order must match the OwnFunction enum, because bind_functions stores each function object by
// its position. The array must outlive the functions, which keep pointers into it. It is walked by
// its size and so has no null terminator.
PyMethodDef function_defs[] = {
    CORVANE_FASTCALL_DEF(ewma),       CORVANE_FASTCALL_DEF(ema2),         CORVANE_FASTCALL_DEF(tema3),
    CORVANE_FASTCALL_DEF(halftrend),  CORVANE_FASTCALL_DEF(ema),          CORVANE_FASTCALL_DEF(range_size),
    CORVANE_FASTCALL_DEF(range_filter), CORVANE_FASTCALL_DEF(sarvinto_swing),
};

Signature* const signatures[] = {&ewma_signature,       &ema2_signature,         &tema3_signature,
                                 &halftrend_signature,  &ema_signature,          &range_size_signature,
                                 &range_filter_signature, &sarvinto_swing_signature};

void bind_functions() {
  Ref module_name = check(PyUnicode_FromString(kModuleName));
  int index = 0;
  for (PyMethodDef& def : function_defs) {
    Ref function = check(PyCFunction_NewEx(&def, nullptr, module_name.get()));
    Ref name = check(PyUnicode_InternFromString(def.ml_name));
    bind_global(name.get(), function.get());
    // Two references are kept, one in the namespace and one in the state. Python code that rebinds
    // the global name does not change the state's copy.
    PyObject*& slot = state().functions[index++];
    Py_XSETREF(slot, function.release());
  }
}

// Runs the start-up in an order where later steps use what earlier ones left in the state. It
// reports failure by throwing, and exec_module undoes the registration.
void exec_steps(PyObject* module, bool& frame_ready) {
  State& s = state();
  Py_INCREF(module);
  s.module = module;
  // The dict is borrowed from the module, so it is valid only while s.module holds its reference;
  // both are reset together on failure.
  s.namespace_dict = PyModule_GetDict(module);
  if (!s.namespace_dict) fail();
  s.builtins = PyImport_AddModule("builtins");
  if (!s.builtins) fail();
  check_status(PyObject_SetAttrString(module, "__builtins__", s.builtins));

  check_python_version();

  // These objects outlive a failed exec, so a second attempt finds them in place and makes only
  // those still null.
  if (!s.empty_tuple && !(s.empty_tuple = PyTuple_New(0))) fail();
  if (!s.empty_bytes && !(s.empty_bytes = PyBytes_FromStringAndSize("", 0))) fail();
  if (!s.empty_str && !(s.empty_str = PyUnicode_FromStringAndSize("", 0))) fail();
  check_status(make_names());
  for (Signature* sig : signatures) check_status(prepare_signature(*sig));
  check_status(make_constants());
  // Tells exec_module that names, signatures and constants exist. An earlier failure is reported
  // without a traceback entry.
  frame_ready = true;

  import_numpy_api();

  PyObject* modules = PyImport_GetModuleDict();
  {
    Ref key = check(PyUnicode_FromString(kModuleName));
    int has = PyDict_Contains(modules, key.get());
    // PyDict_Contains returns -1 on error, which must be caught before the value is used as a
    // truth value. An entry already present is left alone.
    check_status(has);
    if (!has) check_status(PyDict_SetItem(modules, key.get(), module));
  }

  // Needs int_0 and so has to come after make_constants. The tuple holds its own reference to the
  // slice.
  if (!s.index_column0) {
    Ref full = check(PySlice_New(nullptr, nullptr, nullptr));
    s.index_column0 = PyTuple_Pack(2, full.get(), s.constants.int_0);
    if (!s.index_column0) fail();
  }

  import_types();
  import_into_namespace();
  bind_functions();
  // The doctest module looks for a dict of this name in a module; an empty one adds no tests.
  Ref test = check(PyDict_New());
  bind_global(s.names.test, test.get());
}

// The exec slot, called from C, so no C++ exception may leave it. Running it again on the
// registered module succeeds without work, and a different module object is refused, as the state
// has room for one.
int exec_module(PyObject* module) noexcept {
  State& s = state();
  if (s.module) {
    if (s.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError, "Module 'corvane' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  bool frame_ready = false;
  try {
    exec_steps(module, frame_ready);
    return 0;
  } catch (const PyError& e) {
    if (s.module) {
      if (frame_ready) add_traceback(kInitName, e.where);
      // With the module cleared, a later import can start over instead of being refused as a
      // re-initialisation. The borrowed dict pointer must go with it.
      Py_CLEAR(s.module);
      s.namespace_dict = nullptr;
    } else if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_ImportError, kInitName);
    }
  } catch (...) {
    error_exit(kInitName);
    Py_CLEAR(s.module);
    s.namespace_dict = nullptr;
  }
  return -1;
}

// The interpreter adds this method itself when it creates the module from the definition, with the
// module as self. The other functions take keywords and are bound by bind_functions.
PyMethodDef module_methods[] = {
    {"run_nwe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_nwe_entry)), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size 0 says that there is no per-module storage, since everything lives in the process-wide
// State; multi-phase initialisation does not accept a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, kModuleName, nullptr, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace corvane

// Returns only the definition; the import system then runs the create and exec slots.
PyMODINIT_FUNC PyInit_corvane(void) { return PyModuleDef_Init(&corvane::module_def); }
// A second export name for the same definition, so both entry points lead to the same slots and
// the same State.
PyMODINIT_FUNC PyInit___init__(void) { return PyModuleDef_Init(&corvane::module_def); }
