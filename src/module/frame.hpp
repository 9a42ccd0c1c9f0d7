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

}  // namespace corvane
