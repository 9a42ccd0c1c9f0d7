/*
 * Turns C++ exceptions into pending Python exceptions that carry a traceback entry for the failing
 * statement, and raises the errors for unsuitable array lengths. error_exit rethrows the active
 * exception, sets a Python error where none fits yet and calls add_traceback. That builds a frame
 * around a code object from code_for, which keeps one per site in a process-wide sorted cache. The
 * cache has no lock of its own and is used with the interpreter lock held.
 */
#include "module/errors.hpp"

#include "module/state.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace corvane {

namespace {

// Code objects for traceback entries, one per failure site, kept sorted for bisection.
struct TracebackSite {
  // file and function are compared by address and stored uncopied, so they must point to strings
  // that live as long as the process. The cache owns one reference to code.
  unsigned line;
  const char* file;
  const char* function;
  PyCodeObject* code;
};

std::vector<TracebackSite>& traceback_cache() {
  static std::vector<TracebackSite> sites;
  return sites;
}

bool site_less(const TracebackSite& a, const TracebackSite& b) {
  if (a.line != b.line) return a.line < b.line;
  if (a.file != b.file) return std::less<const char*>()(a.file, b.file);
  return std::less<const char*>()(a.function, b.function);
}

// Source paths are reported from the project's src/ folder on, as the build tree's prefix says nothing.
const char* display_path(const char* path) {
  // The last src/ that starts a path component wins: /w/mysrc/src/module/calls.cpp gives
  // src/module/calls.cpp, as the match inside mysrc follows a letter. Without a match the whole
  // path is returned.
  const char* best = path;
  for (const char* p = path; (p = std::strstr(p, "src/")) != nullptr; ++p) {
    if (p == path || p[-1] == '/' || p[-1] == '\\') best = p;
  }
  return best;
}

PyCodeObject* make_code(const char* function, Loc where) {
  ErrorStash stash;
  return PyCode_NewEmpty(display_path(where.file_name()), function, static_cast<int>(where.line()));
}

PyCodeObject* code_for(const char* function, Loc where) {
  auto& sites = traceback_cache();
  TracebackSite key{static_cast<unsigned>(where.line()), where.file_name(), function, nullptr};
  auto it = std::lower_bound(sites.begin(), sites.end(), key, site_less);
  // lower_bound gives the first site not less than the key; it is the same site only if the key is
  // not less than it either.
  if (it != sites.end() && !site_less(key, *it)) {
    Py_INCREF(it->code);
    return it->code;
  }
  PyCodeObject* code = make_code(function, where);
  if (!code) return nullptr;
  // Kept as an index because reserve may move the elements and invalidate the iterator.
  const auto position = it - sites.begin();
  try {
    if (sites.size() == sites.capacity()) sites.reserve(sites.capacity() + 64);
    key.code = code;
    sites.insert(sites.begin() + position, key);
    // The cache's own reference is taken only after the insert succeeded; if that throws, the
    // caller's reference stays the only one.
    Py_INCREF(code);
  } catch (const std::bad_alloc&) {
    // not cached; the entry is still made
  }
  return code;
}

}  // namespace

void add_traceback(const char* function, Loc where) noexcept {
  if (!PyErr_Occurred()) return;
  PyCodeObject* code = code_for(function, where);
  if (!code) return;
  PyObject* globals = state().namespace_dict;
  Ref owned_globals;
  // Before the module namespace exists, an empty dict serves as the frame's globals.
  if (!globals) {
    owned_globals = Ref::steal(PyDict_New());
    globals = owned_globals.get();
  }
  PyFrameObject* frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  Py_DECREF(code);
  if (!frame) return;
#if PY_VERSION_HEX < 0x030B0000
  // From 3.11 on the frame struct is opaque, and the line comes from the code object, which was
  // created with it as first line.
  frame->f_lineno = static_cast<int>(where.line());
#endif
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

PyObject* error_exit(const char* function) noexcept {
  try {
    // Valid only inside a catch handler: with no exception active, a bare throw ends the process.
    throw;
  } catch (const PyError& e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    add_traceback(function, e.where);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must come first to give MemoryError.
    // It carries no source position, so the entry names this place instead.
    PyErr_NoMemory();
    add_traceback(function, Loc::current());
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
    add_traceback(function, Loc::current());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
    add_traceback(function, Loc::current());
  }
  return nullptr;
}

int32_t length32(Py_ssize_t n, const char* what, Loc where) {
  // 2147483647 elements still pass; one more raises OverflowError before the cast could change the
  // value.
  if (n > INT32_MAX) {
    raise_format(PyExc_OverflowError,
                 {"%s has %zd elements; at most 2147483647 are supported", where}, what, n);
  }
  return static_cast<int32_t>(n);
}

void require_length(Py_ssize_t have, int64_t need, const char* what, Loc where) {
  if (static_cast<int64_t>(have) < need) {
    raise_format(PyExc_ValueError, {"%s has %zd elements, %lld needed", where}, what, have,
                 static_cast<long long>(need));
  }
}

}  // namespace corvane
