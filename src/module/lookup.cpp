/*
 * Resolves names the way Python code does: the module namespace first, then builtins, with a
 * thrown PyError when both miss. Where dicts have a version counter, lookup_global remembers its
 * last answer per call site and repeats it while the version is unchanged. The cached pointer is
 * borrowed, and callers receive their own reference.
 */
#include "module/lookup.hpp"

namespace corvane {

namespace {

#if PY_VERSION_HEX < 0x030E0000
#define CORVANE_HAVE_DICT_VERSION 1
// The per-dict version counter changes on every mutation; deprecated from 3.12, gone in 3.14.
uint64_t dict_version(PyObject* dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
#endif

}  // namespace

// Null can mean a missing attribute or a real failure; callers tell them apart with
// PyErr_Occurred.
PyObject* getattr_quiet(PyObject* object, PyObject* name) noexcept {
  PyObject* result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject_GetOptionalAttr(object, name, &result) < 0) return nullptr;
#else
  if (_PyObject_LookupAttr(object, name, &result) < 0) return nullptr;
#endif
  return result;
}

Ref getattr(PyObject* object, PyObject* name, Loc where) {
  return check(PyObject_GetAttr(object, name), where);
}

Ref lookup_builtin(PyObject* name, Loc where) {
  PyObject* builtins = state().builtins;
  PyObject* found = builtins ? getattr_quiet(builtins, name) : nullptr;
  if (!found) {
    // An exception raised by the attribute read itself is kept; only a quiet miss becomes a
    // NameError.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    fail(where);
  }
  return Ref::steal(found);
}

Ref lookup_global(PyObject* name, SiteCache& site, Loc where) {
  PyObject* dict = state().namespace_dict;
  if (!dict) raise(PyExc_SystemError, "corvane is not initialised", where);
#ifdef CORVANE_HAVE_DICT_VERSION
  uint64_t version = dict_version(dict);
  if (version == site.version) {
    // A cached null records that the namespace lacks the name. Builtins are still searched each
    // time, since this version does not cover them.
    if (site.value) return Ref::borrow(site.value);
    return lookup_builtin(name, where);
  }
  PyObject* found = PyDict_GetItemWithError(dict, name);
  // Hits and clean misses are cached, but a lookup that raised is not.
  if (found || !PyErr_Occurred()) {
    site.version = version;
    site.value = found;
  }
#else
  (void)site;
  PyObject* found = PyDict_GetItemWithError(dict, name);
#endif
  if (found) return Ref::borrow(found);
  if (PyErr_Occurred()) fail(where);
  return lookup_builtin(name, where);
}

}  // namespace corvane
