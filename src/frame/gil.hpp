// Releasing the interpreter lock around native work that touches only memory it was handed.
#pragma once

#include "frame/py.hpp"

#include <chrono>
#include <thread>

namespace corvane {

// PyEval_RestoreThread for a thread that released the lock. At finalization CPython up to 3.13 ends
// a daemon thread asking for the lock with pthread_exit, a forced unwind: it cannot pass a noexcept
// frame, and it must not run our destructors either, as they would touch Python objects without the
// lock. Such a thread is parked here for good instead, as CPython 3.14 parks it itself. The check is
// the interpreter's own, made inside the call, so no finalization can start between it and the take.
inline void take_lock_back(PyThreadState* saved) noexcept {
  try {
    PyEval_RestoreThread(saved);
  } catch (...) {  // only the forced unwind leaves this C function; it must not be rethrown
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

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

}  // namespace corvane
