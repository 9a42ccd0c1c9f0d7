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

// Sweeps shorter than this keep the interpreter lock: releasing and taking it back costs more than
// they take, and no other thread would get far in the meantime.
constexpr int64_t kUnlockFrom = 256;

// Releases the interpreter lock for a scope (unless told not to); the body touches only memory of
// views it opened before. locked() takes it back for a call that allocates, calls Python or raises.
class WithoutGil {
 public:
  explicit WithoutGil(bool release = true) noexcept : saved_(release ? PyEval_SaveThread() : nullptr) {}
  ~WithoutGil() {
    if (saved_) take_lock_back(saved_);
  }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

  // f() with the lock held; released again afterwards, also when f throws.
  template <class F>
  decltype(auto) locked(F&& f) {
    if (!saved_) return f();
    take_lock_back(saved_);
    saved_ = nullptr;
    struct Relock {
      WithoutGil& gil;
      ~Relock() { gil.saved_ = PyEval_SaveThread(); }
    } relock{*this};
    return f();
  }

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
