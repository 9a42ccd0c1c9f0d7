// Everything an indicator body uses from the frame.
#pragma once

#include "module/binding.hpp"
#include "module/calls.hpp"
#include "module/errors.hpp"
#include "module/lookup.hpp"
#include "module/ref.hpp"
#include "module/state.hpp"
#include "module/views.hpp"

namespace corvane {

// Releases the interpreter lock for a scope; the body touches only memory of views it opened before.
class WithoutGil {
 public:
  WithoutGil() noexcept : saved_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(saved_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* saved_;
};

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
