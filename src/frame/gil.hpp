// Releasing the interpreter lock around native work that touches only memory it was handed.
#pragma once

#include "frame/py.hpp"

#include <chrono>
#include <thread>

#if defined(__GLIBC__)
#include <pthread.h>
#include <setjmp.h>
// What C's pthread_cleanup_push registers; pthread.h declares these for C only.
extern "C" {
void __pthread_register_cancel(__pthread_unwind_buf_t* buffer) __cleanup_fct_attribute;
void __pthread_unregister_cancel(__pthread_unwind_buf_t* buffer) __cleanup_fct_attribute;
}
#endif

namespace corvane {

// PyEval_RestoreThread for a thread that released the lock. At finalization CPython up to 3.13 ends
// a daemon thread asking for the lock with pthread_exit, a forced unwind: it cannot pass a noexcept
// frame, and it must not run our destructors either, as they would touch Python objects without the
// lock. Such a thread is parked here for good instead, as CPython 3.14 parks it itself.
//
// On glibc the unwind is stopped before it reaches any C++ frame: a cancellation buffer (what C's
// pthread_cleanup_push registers) makes pthread_exit's unwinder jump back here once it has left the
// interpreter's C frames, so no personality routine runs. That holds whatever C++ runtime the module
// was linked with: LLVM's libc++abi skips catch (...) during a forced unwind, and its static unwinder
// cannot read the context glibc's hands it. Elsewhere catch (...) stops it, as libstdc++ allows.
[[noreturn]] inline void park_for_good() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

#if defined(__GLIBC__)
[[gnu::noinline]] inline void take_lock_back(PyThreadState* saved) noexcept {
  __pthread_unwind_buf_t buffer;
  // NOLINTNEXTLINE: setjmp's own idiom; nothing with a destructor lives in this frame
  if (__sigsetjmp(reinterpret_cast<struct __jmp_buf_tag*>(static_cast<void*>(buffer.__cancel_jmp_buf)), 0))
    park_for_good();  // reached only from pthread_exit's unwind, past the interpreter's frames
  __pthread_register_cancel(&buffer);
  PyEval_RestoreThread(saved);
  __pthread_unregister_cancel(&buffer);
}
#else
inline void take_lock_back(PyThreadState* saved) noexcept {
  try {
    PyEval_RestoreThread(saved);
  } catch (...) {  // only the forced unwind leaves this C function; it must not be rethrown
    park_for_good();
  }
}
#endif

// f(), a call into Python code (which returns a new reference or NULL and throws nothing). Its
// eval loop may drop the lock and ask for it back, and so meet the same pthread_exit at
// finalization as take_lock_back; the thread is parked here, before the unwind reaches our frames.
#if defined(__GLIBC__)
template <class F>
[[gnu::noinline]] PyObject* call_interpreter(F&& f) noexcept {
  __pthread_unwind_buf_t buffer;
  // NOLINTNEXTLINE: setjmp's own idiom; nothing with a destructor lives in this frame
  if (__sigsetjmp(reinterpret_cast<struct __jmp_buf_tag*>(static_cast<void*>(buffer.__cancel_jmp_buf)), 0))
    park_for_good();
  __pthread_register_cancel(&buffer);
  PyObject* result = f();
  __pthread_unregister_cancel(&buffer);
  return result;
}
#else
template <class F>
PyObject* call_interpreter(F&& f) noexcept {
  try {
    return f();
  } catch (...) {  // only the forced unwind leaves a C call; it must not be rethrown
    park_for_good();
  }
}
#endif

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
