// Releasing the interpreter lock around native work that touches only memory it was handed.
#pragma once

#include "frame/py.hpp"

namespace corvane {

// Releases the interpreter lock for a scope (unless told not to); the body touches only memory of
// views it opened before. locked() takes it back for a call that allocates, calls Python or raises.
class WithoutGil {
 public:
  explicit WithoutGil(bool release = true) noexcept : saved_(release ? PyEval_SaveThread() : nullptr) {}
  ~WithoutGil() {
    if (saved_) PyEval_RestoreThread(saved_);
  }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

  // f() with the lock held; released again afterwards, also when f throws.
  template <class F>
  decltype(auto) locked(F&& f) {
    if (!saved_) return f();
    PyEval_RestoreThread(saved_);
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
