/*
 * Creates the shared record on first use and fills its names and constants. Both makers skip slots
 * that are already set, so they can run again after a start-up that failed partway, and both
 * return -1 at the first Python error.
 */
#include "module/state.hpp"

namespace corvane {

State& state() noexcept {
  // The record holds raw pointers and has no destructor of its own, so process exit releases no
  // Python object.
  static State s;
  return s;
}

int make_names() noexcept {
  Names& n = state().names;
#define CORVANE_MAKE_NAME(id, text)                                    \
  if (!n.id) {                                                         \
    n.id = PyUnicode_InternFromString(text);                           \
    if (!n.id || PyObject_Hash(n.id) == -1) return -1;                 \
  }
  CORVANE_NAMES(CORVANE_MAKE_NAME)
#undef CORVANE_MAKE_NAME
  return 0;
}

int make_constants() noexcept {
  Constants& c = state().constants;
  struct {
    PyObject** slot;
    double value;
  } floats[] = {{&c.float_0_5, 0.5}, {&c.float_1_5, 1.5}, {&c.float_2_5, 2.5},
                {&c.float_3_0, 3.0}, {&c.float_3_5, 3.5}, {&c.float_5_0, 5.0}};
  for (auto& f : floats) {
    if (!*f.slot && !(*f.slot = PyFloat_FromDouble(f.value))) return -1;
  }
  struct {
    PyObject** slot;
    long value;
  } ints[] = {{&c.int_0, 0}, {&c.int_1, 1}, {&c.int_3, 3}};
  for (auto& i : ints) {
    if (!*i.slot && !(*i.slot = PyLong_FromLong(i.value))) return -1;
  }
  return 0;
}

}  // namespace corvane
