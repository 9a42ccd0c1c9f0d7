// The namespace lookup: how a body finds a module global at the moment it needs it.
#pragma once

#include "module/errors.hpp"
#include "frame/ref.hpp"
#include "module/state.hpp"

#include <cstdint>

namespace corvane {

// One per place in the code that reads a module global. The value is borrowed: it stays alive
// as long as the namespace keeps the version recorded with it.
struct SiteCache {
  uint64_t version = 0;
  PyObject* value = nullptr;
};

Ref lookup_global(PyObject* name, SiteCache& site, Loc where = Loc::current());
Ref lookup_builtin(PyObject* name, Loc where = Loc::current());

// New reference, or null; a missing attribute (AttributeError) leaves no exception pending.
PyObject* getattr_quiet(PyObject* object, PyObject* name) noexcept;

// Attribute read that throws on failure.
Ref getattr(PyObject* object, PyObject* name, Loc where = Loc::current());

}  // namespace corvane

// A module global, looked up through this statement's own site cache.
#define CORVANE_GLOBAL(name)                                          \
  ::corvane::lookup_global(::corvane::names().name, []() -> ::corvane::SiteCache& { \
    static ::corvane::SiteCache site_cache_;                          \
    return site_cache_;                                               \
  }())
