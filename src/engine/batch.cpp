// Batch functions: many series per call, SIMD across series, threads across blocks of series.
#include "engine/engine.hpp"

namespace corvane::engine {

int add_batch(PyObject* module) noexcept {
  (void)module;
  return 0;
}

}  // namespace corvane::engine
