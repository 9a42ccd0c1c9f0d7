// Stream types: incremental indicators, one bar (or one tick of many symbols) at a time.
#include "engine/engine.hpp"

namespace corvane::engine {

int add_stream(PyObject* module) noexcept {
  (void)module;
  return 0;
}

}  // namespace corvane::engine
