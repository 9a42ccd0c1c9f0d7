// Everything an indicator body uses from the frame.
#pragma once

#include "frame/gil.hpp"
#include "module/binding.hpp"
#include "module/calls.hpp"
#include "module/errors.hpp"
#include "module/lookup.hpp"
#include "frame/ref.hpp"
#include "module/state.hpp"
#include "module/views.hpp"

namespace corvane {

// Sweeps shorter than this keep the interpreter lock: releasing and taking it back costs more than
// they take, and no other thread would get far in the meantime.
constexpr int64_t kUnlockFrom = 256;

// np.<maker>(n, dtype=np.<dtype>) with both attributes read from np at the call, checked as an array.
inline Ref numpy_array(PyObject* maker_name, int64_t n, PyObject* dtype_name, Loc where = Loc::current()) {
  static SiteCache np_site;
  Ref maker = getattr(lookup_global(names().np, np_site, where).get(), maker_name, where);
  Ref count = py_int(n, where);
  Ref dtype = getattr(lookup_global(names().np, np_site, where).get(), dtype_name, where);
  Ref array = call_kw(maker.get(), {count.get()}, {{names().dtype, dtype.get()}}, where);
  result_type_test(array.get(), where);
  return array;
}

}  // namespace corvane
