// Batch functions: many series per call, SIMD across series, threads across units of series.
//
// Each entry takes its input and output series already made by corvane_tools.batch (which checks the
// arguments and shapes for the user), opens them as row sets while holding the interpreter lock,
// then releases it and runs its indicator's driver (batch_drivers.hpp) over the units on the
// threads. Nothing but the rows' memory is touched without the lock.
#include "engine/batch_drivers.hpp"
#include "engine/batch_frame.hpp"
#include "engine/kernel_table.hpp"
#include "kernels/ewma.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace corvane::engine {
namespace batch {

namespace k = corvane::kernels;

namespace {

// PyArg "O&" converter for threads into a long: an int of any size, capped at the long's range,
// which thread_count caps further; other types are refused by name.
int threads_arg(PyObject* value, void* out) noexcept {
  if (PyFloat_Check(value) || !PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "threads must be an int, not %.200s", Py_TYPE(value)->tp_name);
    return 0;
  }
  const Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return 0;
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return 0;
  *static_cast<long*>(out) = overflow > 0 ? LONG_MAX : overflow < 0 ? LONG_MIN : v;
  return 1;
}

// (series, out, alpha, threads) for ewma and (series, out, length, threads) for ema2 / tema3.
enum class Exponential { kEwma, kEma2, kTema3 };

Ref exponential(PyObject* args, Exponential kind) {
  PyObject *in_obj, *out_obj;
  double parameter;
  long threads;
  if (!PyArg_ParseTuple(args, "OOdO&", &in_obj, &out_obj, &parameter, threads_arg, &threads)) fail();
  const Rows in(in_obj, NPY_FLOAT, false, "series");
  const Rows out(out_obj, NPY_FLOAT, true, "out");
  require_matching(out, in, 0, "out");
  const unsigned workers = thread_count(threads);
  const Plan plan = plan_units(in, kLanes);
  const double alpha = kind == Exponential::kEwma ? parameter : k::ema2_alpha(parameter);
  {
    WithoutGil unlocked;
    run_parallel(plan.units.size(), workers, [&](size_t u) {
      if (kind == Exponential::kTema3) {
        tema3_unit(plan, plan.units[u], in, out, parameter);
      } else {
        ewma_unit(plan, plan.units[u], in, out, alpha);
      }
    });
  }
  if (kind == Exponential::kTema3) {
    const k::Tema3 tema3(parameter);
    std::vector<bool> subtract_keeps_first, add_keeps_first;
    int64_t asked = -1;  // the length NumPy was asked about
    for (size_t s = 0; s < in.size(); ++s) {
      if (in[s].length < 1 || !tema3.nans_may_differ(load<float>(in[s], 0))) continue;
      if (in[s].length != asked) {
        asked = in[s].length;
        subtract_keeps_first = numpy_keeps_first_nan(PyNumber_Subtract, asked);
        add_keeps_first = numpy_keeps_first_nan(PyNumber_Add, asked);
      }
      tema3_row_as(in[s], out[s], tema3, subtract_keeps_first, add_keeps_first);
    }
  }
  return Ref::borrow(Py_None);
}

PyObject* batch_ewma(PyObject*, PyObject* args) {
  return guarded([&] { return exponential(args, Exponential::kEwma); });
}
PyObject* batch_ema2(PyObject*, PyObject* args) {
  return guarded([&] { return exponential(args, Exponential::kEma2); });
}
PyObject* batch_tema3(PyObject*, PyObject* args) {
  return guarded([&] { return exponential(args, Exponential::kTema3); });
}

void require_dot() {
  if (!numpy_functions().double_dot) raise(PyExc_RuntimeError, "NumPy's float64 dot function is not available");
}

// (x, out, weights, threads)
PyObject* batch_ema(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *in_obj, *out_obj, *w_obj;
    long threads;
    if (!PyArg_ParseTuple(args, "OOOO&", &in_obj, &out_obj, &w_obj, threads_arg, &threads)) fail();
    require_dot();
    const Rows in(in_obj, NPY_DOUBLE, false, "x");
    const Rows out(out_obj, NPY_DOUBLE, true, "out");
    const Weights w(w_obj);
    require_matching(out, in, 1 - w.length, "out");
    const unsigned workers = thread_count(threads);
    {
      WithoutGil unlocked;
      run_parallel(in.size(), workers, [&](size_t s) { ema_row(in[s], out[s], w); });
    }
    return Ref::borrow(Py_None);
  });
}

// (arr, out, weights1, weights2, multiplier, threads)
PyObject* batch_range_size(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *in_obj, *out_obj, *w1_obj, *w2_obj;
    double multiplier;
    long threads;
    if (!PyArg_ParseTuple(args, "OOOOdO&", &in_obj, &out_obj, &w1_obj, &w2_obj, &multiplier, threads_arg,
                          &threads)) {
      fail();
    }
    require_dot();
    const Rows in(in_obj, NPY_DOUBLE, false, "arr");
    const Rows out(out_obj, NPY_DOUBLE, true, "out");
    const Weights w1(w1_obj), w2(w2_obj);
    require_matching(out, in, 0, "out");
    for (size_t s = 0; s < in.size(); ++s) {
      if (in[s].length - w1.length + 1 - w2.length + 1 < 0) raise(PyExc_ValueError, "arr: a series is too short");
    }
    const unsigned workers = thread_count(threads);
    {
      WithoutGil unlocked;
      run_parallel(in.size(), workers, [&](size_t s) { range_size_row(in[s], out[s], w1, w2, multiplier); });
    }
    return Ref::borrow(Py_None);
  });
}

// (x, r, hi, lo, filt, threads) for range_filter; (arr, None, hi, lo, filt, threads, weights1,
// weights2, multiplier) for sarvinto_swing, whose range comes from range_size.
Ref range_filter_entry(PyObject* args, bool swing) {
  PyObject *x_obj, *r_obj, *hi_obj, *lo_obj, *filt_obj, *w1_obj = nullptr, *w2_obj = nullptr;
  long threads;
  double multiplier = 0.0;
  if (swing) {
    if (!PyArg_ParseTuple(args, "OOOOOO&OOd", &x_obj, &r_obj, &hi_obj, &lo_obj, &filt_obj, threads_arg, &threads,
                          &w1_obj, &w2_obj, &multiplier)) {
      fail();
    }
    require_dot();
  } else if (!PyArg_ParseTuple(args, "OOOOOO&", &x_obj, &r_obj, &hi_obj, &lo_obj, &filt_obj, threads_arg, &threads)) {
    fail();
  }
  const Rows x(x_obj, NPY_DOUBLE, false, swing ? "arr" : "x");
  const Rows hi(hi_obj, NPY_DOUBLE, true, "out"), lo(lo_obj, NPY_DOUBLE, true, "out"),
      filt(filt_obj, NPY_DOUBLE, true, "out");
  require_matching(hi, x, 0, "out");
  require_matching(lo, x, 0, "out");
  require_matching(filt, x, 0, "out");
  const unsigned workers = thread_count(threads);
  const Plan plan = plan_units(x, kLanes);
  if (swing) {
    const Weights w1(w1_obj), w2(w2_obj);
    for (size_t s = 0; s < x.size(); ++s) {
      if (x[s].length - w1.length + 1 - w2.length + 1 < 0) raise(PyExc_ValueError, "arr: a series is too short");
    }
    WithoutGil unlocked;
    run_parallel(plan.units.size(), workers, [&](size_t u) {
      swing_unit(plan, plan.units[u], x, w1, w2, multiplier, hi, lo, filt);
    });
  } else {
    const Rows r(r_obj, NPY_DOUBLE, false, "r");
    require_matching(r, x, 0, "r", true);
    WithoutGil unlocked;
    run_parallel(plan.units.size(), workers, [&](size_t u) {
      range_filter_unit(plan, plan.units[u], x, r, hi, lo, filt);
    });
  }
  return Ref::borrow(Py_None);
}

PyObject* batch_range_filter(PyObject*, PyObject* args) {
  return guarded([&] { return range_filter_entry(args, false); });
}
PyObject* batch_sarvinto_swing(PyObject*, PyObject* args) {
  return guarded([&] { return range_filter_entry(args, true); });
}

// (high, low, close, tr, line, atrHigh, atrLow, arrowUp, arrowDown, buy, sell, amplitude,
//  channel_deviation, threads)
PyObject* batch_halftrend(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject* o[11];
    int amplitude;
    double channel_deviation;
    long threads;
    PyObject* dev_obj = Py_None;
    if (!PyArg_ParseTuple(args, "OOOOOOOOOOOidO&|O", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8],
                          &o[9], &o[10], &amplitude, &channel_deviation, threads_arg, &threads, &dev_obj)) {
      fail();
    }
    if (!numpy_functions().max || !numpy_functions().min) raise(PyExc_RuntimeError, "NumPy's max and min are not available");
    HalftrendSets sets{Rows(o[0], NPY_FLOAT, false, "high"),    Rows(o[1], NPY_FLOAT, false, "low"),
                       Rows(o[2], NPY_FLOAT, false, "close"),   Rows(o[3], NPY_FLOAT, false, "tr"),
                       Rows(o[4], NPY_FLOAT, true, "out"),      Rows(o[5], NPY_FLOAT, true, "out"),
                       Rows(o[6], NPY_FLOAT, true, "out"),      Rows(o[7], NPY_FLOAT, true, "out"),
                       Rows(o[8], NPY_FLOAT, true, "out"),      Rows(o[9], -1, true, "out"),
                       Rows(o[10], -1, true, "out"), nullptr};
    std::unique_ptr<Rows> dev;
    if (dev_obj != Py_None) {
      dev = std::make_unique<Rows>(dev_obj, NPY_FLOAT, false, "dev");
      require_matching(*dev, sets.high, 0, "dev");
      sets.dev = dev.get();
    }
    for (const Rows* r : {&sets.low, &sets.close, &sets.tr, &sets.line, &sets.atr_high, &sets.atr_low, &sets.arrow_up,
                          &sets.arrow_down, &sets.buy, &sets.sell}) {
      require_matching(*r, sets.high, 0, "series");
    }
    for (size_t s = 0; s < sets.high.size(); ++s) {
      if (amplitude < 1 || amplitude > sets.high[s].length) raise(PyExc_ValueError, "amplitude out of range");
    }
    const unsigned workers = thread_count(threads);
    const Plan plan = plan_units(sets.high, kLanes);
    std::vector<uint8_t> redo(sets.high.size(), 0);
    {
      WithoutGil unlocked;
      run_parallel(plan.units.size(), workers,
                   [&](size_t u) { halftrend_unit(sets, plan, plan.units[u], amplitude, channel_deviation, redo); });
    }
    for (size_t s = 0; s < redo.size(); ++s) {
      if (redo[s]) halftrend_redo(sets, s, amplitude, channel_deviation);
    }
    return Ref::borrow(Py_None);
  });
}

// One series through a bar kernel. Flattened: a step is inlined whole, its inner steps (a true
// range, an ATR) with it, so the state stays in registers; a step left out of line keeps it in
// memory, and every chain of the recurrence then waits on a store and a load each bar.
template <class K>
[[gnu::flatten]] void kernel_row(const K& kernel, const std::vector<std::unique_ptr<Rows>>& in,
                                 const std::vector<std::unique_ptr<Rows>>& out, size_t s) {
  constexpr size_t kIn = K::kInputs.size(), kOut = K::kOutputs.size();
  const K step = kernel;
  typename K::State state = k::fresh_state(step);
  double bar[kIn], result[kOut == 0 ? 1 : kOut];
  // The row descriptors and the kernel's parameters copied out once: read through the Rows and
  // the shared kernel each bar, every store (a char*) could alias them and they would be reloaded.
  const char* from[kIn];
  int64_t from_stride[kIn];
  char* to[kOut == 0 ? 1 : kOut];
  int64_t to_stride[kOut == 0 ? 1 : kOut];
  for (size_t k = 0; k < kIn; ++k) {
    from[k] = (*in[k])[s].data;
    from_stride[k] = (*in[k])[s].stride;
  }
  for (size_t k = 0; k < kOut; ++k) {
    to[k] = (*out[k])[s].data;
    to_stride[k] = (*out[k])[s].stride;
  }
  const int64_t n = (*in[0])[s].length;
  bool packed = true;  // every row contiguous: the strides known, so the addressing is one increment
  for (size_t k = 0; k < kIn; ++k) packed &= from_stride[k] == static_cast<int64_t>(sizeof(double));
  for (size_t k = 0; k < kOut; ++k) packed &= to_stride[k] == static_cast<int64_t>(sizeof(double));
  if (packed) {
    for (int64_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < kIn; ++k) std::memcpy(&bar[k], from[k] + i * 8, sizeof(double));
      step.step(state, bar, result);
      for (size_t k = 0; k < kOut; ++k) std::memcpy(to[k] + i * 8, &result[k], sizeof(double));
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < kIn; ++k) std::memcpy(&bar[k], from[k] + i * from_stride[k], sizeof(double));
      step.step(state, bar, result);
      for (size_t k = 0; k < kOut; ++k) std::memcpy(to[k] + i * to_stride[k], &result[k], sizeof(double));
    }
  }
}

// Series stepped side by side, bar by bar, each with its own state: a step's recurrence is a
// dependent chain (a division, mostly) that leaves the core idle, and the chains of other series
// fill it. Each series gets the same steps as alone, so the same bits. Over the bars all of them
// have; the rest of each goes through kernel_row's loop.
template <class K, size_t G>
[[gnu::flatten]] void kernel_rows_together(const K& kernel, const std::vector<std::unique_ptr<Rows>>& in,
                                           const std::vector<std::unique_ptr<Rows>>& out, size_t first) {
  constexpr size_t kIn = K::kInputs.size(), kOut = K::kOutputs.size() == 0 ? 1 : K::kOutputs.size();
  const K step = kernel;
  typename K::State state[G];
  const char* from[G][kIn];
  int64_t from_stride[G][kIn];
  char* to[G][kOut];
  int64_t to_stride[G][kOut];
  int64_t n[G], common = INT64_MAX;
  for (size_t g = 0; g < G; ++g) {
    state[g] = k::fresh_state(step);
    for (size_t k = 0; k < kIn; ++k) {
      from[g][k] = (*in[k])[first + g].data;
      from_stride[g][k] = (*in[k])[first + g].stride;
    }
    for (size_t k = 0; k < K::kOutputs.size(); ++k) {
      to[g][k] = (*out[k])[first + g].data;
      to_stride[g][k] = (*out[k])[first + g].stride;
    }
    n[g] = (*in[0])[first + g].length;
    common = n[g] < common ? n[g] : common;
  }
  double bar[G][kIn], result[G][kOut];
  // Unrolled over the series by a fold: with a constant index each state is a set of registers.
  auto one = [&](size_t g, int64_t i) __attribute__((always_inline)) {
    for (size_t k = 0; k < kIn; ++k) std::memcpy(&bar[g][k], from[g][k] + i * from_stride[g][k], sizeof(double));
    step.step(state[g], bar[g], result[g]);
    for (size_t k = 0; k < K::kOutputs.size(); ++k) {
      std::memcpy(to[g][k] + i * to_stride[g][k], &result[g][k], sizeof(double));
    }
  };
  [&]<size_t... g>(std::index_sequence<g...>) {
    for (int64_t i = 0; i < common; ++i) (one(g, i), ...);
  }(std::make_index_sequence<G>{});
  for (size_t g = 0; g < G; ++g) {
    for (int64_t i = common; i < n[g]; ++i) {
      for (size_t k = 0; k < kIn; ++k) std::memcpy(&bar[g][k], from[g][k] + i * from_stride[g][k], sizeof(double));
      step.step(state[g], bar[g], result[g]);
      for (size_t k = 0; k < K::kOutputs.size(); ++k) {
        std::memcpy(to[g][k] + i * to_stride[g][k], &result[g][k], sizeof(double));
      }
    }
  }
}

// How many series kernel_rows_together steps side by side, as measured (2000 x 2500 bars, one
// thread): a small state whose step is one long chain gains (ATR 25 -> 15 ms, RSI 26 -> 17, OBV
// 19 -> 8); a state too large for the registers of several series loses (ADX, SuperTrend, MACD),
// as does a step with no chain (true range).
template <class K>
constexpr size_t kTogether = 1;
template <>
constexpr size_t kTogether<k::Atr> = 2;
template <>
constexpr size_t kTogether<k::Rsi> = 4;
template <>
constexpr size_t kTogether<k::Obv> = 4;
template <>
constexpr size_t kTogether<k::Keltner> = 2;

// A bar kernel over every row: its inputs and outputs as tuples of row sets, its parameters as a
// tuple in the kernel's order (checked by corvane_tools). Each series runs through the one step the
// stream and the function use.
template <class K>
Ref kernel_entry(PyObject* inputs, PyObject* outputs, PyObject* params, long threads) {
  constexpr size_t kIn = K::kInputs.size(), kOut = K::kOutputs.size(), kParams = K::kParams.size();
  if (!PyTuple_Check(inputs) || PyTuple_GET_SIZE(inputs) != static_cast<Py_ssize_t>(kIn) ||
      !PyTuple_Check(outputs) || PyTuple_GET_SIZE(outputs) != static_cast<Py_ssize_t>(kOut) ||
      !PyTuple_Check(params) || PyTuple_GET_SIZE(params) != static_cast<Py_ssize_t>(kParams)) {
    raise_format(PyExc_TypeError, "batch_kernel: %s takes %d inputs, %d outputs and %d parameters, as tuples",
                 K::kName, static_cast<int>(kIn), static_cast<int>(kOut), static_cast<int>(kParams));
  }
  k::KernelArgs args;
  for (size_t p = 0; p < kParams; ++p) {
    PyObject* value = PyTuple_GET_ITEM(params, static_cast<Py_ssize_t>(p));
    if (K::kParams[p].integer) {
      if (!PyLong_Check(value)) raise_format(PyExc_TypeError, "%s: %s must be an int", K::kName, K::kParams[p].name);
      args.integer[p] = PyLong_AsLongLong(value);
    } else {
      args.real[p] = PyFloat_AsDouble(value);
    }
    if (PyErr_Occurred()) fail();
  }
  if (const char* why = K::invalid(args)) raise_format(PyExc_ValueError, "%s: %s", K::kName, why);
  const K kernel(args);
  std::vector<std::unique_ptr<Rows>> in, out;
  for (size_t i = 0; i < kIn; ++i) {
    in.push_back(std::make_unique<Rows>(PyTuple_GET_ITEM(inputs, static_cast<Py_ssize_t>(i)), NPY_DOUBLE, false,
                                        K::kInputs[i]));
    if (i) require_matching(*in[i], *in[0], 0, K::kInputs[i]);
  }
  for (size_t o = 0; o < kOut; ++o) {
    out.push_back(std::make_unique<Rows>(PyTuple_GET_ITEM(outputs, static_cast<Py_ssize_t>(o)), NPY_DOUBLE, true,
                                         "out"));
    require_matching(*out[o], *in[0], 0, "out");
  }
  const unsigned workers = thread_count(threads);
  {
    WithoutGil unlocked;
    constexpr size_t G = kTogether<K>;
    const size_t series = in[0]->size(), groups = series / G;
    run_parallel(groups + series % G, workers, [&](size_t u) {
      if constexpr (G == 1) {
        kernel_row(kernel, in, out, u);
      } else if (u < groups) {
        kernel_rows_together<K, G>(kernel, in, out, u * G);
      } else {
        kernel_row(kernel, in, out, groups * G + (u - groups));
      }
    });
  }
  return Ref::borrow(Py_None);
}

// (name, inputs, outputs, params, threads)
PyObject* batch_kernel(PyObject*, PyObject* args) {
  return guarded([&] {
    const char* name;
    PyObject *inputs, *outputs, *params;
    long threads;
    if (!PyArg_ParseTuple(args, "sOOOO&", &name, &inputs, &outputs, &params, threads_arg, &threads)) fail();
    Ref result;
    Kernels::each([&]<class K>() {
      if (!result && std::strcmp(name, K::kName) == 0) result = kernel_entry<K>(inputs, outputs, params, threads);
    });
    if (!result) raise_format(PyExc_ValueError, "batch_kernel: no kernel named '%s'", name);
    return result;
  });
}

PyObject* set_simd(PyObject*, PyObject* arg) {
  const int on = PyObject_IsTrue(arg);
  if (on < 0) return nullptr;
  allow_avx2(on != 0);
  Py_RETURN_NONE;
}

PyObject* simd_path(PyObject*, PyObject*) { return PyUnicode_FromString(use_avx2() ? "avx2" : "baseline"); }

PyObject* py_usable_cores(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(usable_cores()); }

PyObject* overlap(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *outs, *ins;
    if (!PyArg_ParseTuple(args, "OO", &outs, &ins)) fail();
    return check(PyLong_FromLongLong(first_overlap(outs, ins)));
  });
}

PyObject* lane_count(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(kLanes); }

PyMethodDef batch_methods[] = {
    // The text signatures make the engine introspectable: every argument is positional only.
    {"batch_ewma", batch_ewma, METH_VARARGS,
     "batch_ewma($module, series, out, alpha, threads, /)\n--\n\newma of every row of series into out."},
    {"batch_ema2", batch_ema2, METH_VARARGS,
     "batch_ema2($module, source, out, length, threads, /)\n--\n\nema2 of every row of source into out."},
    {"batch_tema3", batch_tema3, METH_VARARGS,
     "batch_tema3($module, source, out, length, threads, /)\n--\n\ntema3 of every row of source into out."},
    {"batch_ema", batch_ema, METH_VARARGS,
     "batch_ema($module, x, out, weights, threads, /)\n--\n\nThe window dots of every row of x with weights."},
    {"batch_range_size", batch_range_size, METH_VARARGS,
     "batch_range_size($module, arr, out, weights1, weights2, multiplier, threads, /)\n--\n\n"
     "range_size of every row of arr into out."},
    {"batch_range_filter", batch_range_filter, METH_VARARGS,
     "batch_range_filter($module, x, r, hi, lo, filt, threads, /)\n--\n\n"
     "range_filter of every row of x within r, into hi, lo and filt."},
    {"batch_sarvinto_swing", batch_sarvinto_swing, METH_VARARGS,
     "batch_sarvinto_swing($module, arr, r, hi, lo, filt, threads, weights1, weights2, multiplier, /)\n--\n\n"
     "sarvinto_swing of every row of arr into hi, lo and filt; r is None (the range comes from range_size)."},
    {"batch_halftrend", batch_halftrend, METH_VARARGS,
     "batch_halftrend($module, high, low, close, tr, line, atrHigh, atrLow, arrowUp, arrowDown, buy, sell, "
     "amplitude, channel_deviation, threads, dev=None, /)\n--\n\n"
     "halftrend of every row into the seven outputs; dev: the channel half-widths NumPy made, or None."},
    {"batch_kernel", batch_kernel, METH_VARARGS,
     "batch_kernel($module, name, inputs, outputs, params, threads, /)\n--\n\n"
     "The bar kernel `name` over every row of the input row sets into the output row sets."},
    {"_set_simd", set_simd, METH_O,
     "_set_simd($module, allowed, /)\n--\n\nAllow (True) or forbid (False) the AVX2 code; for tests."},
    {"_simd_path", simd_path, METH_NOARGS,
     "_simd_path($module, /)\n--\n\nThe SIMD code the batch functions run: 'avx2' or 'baseline'."},
    {"_overlap", overlap, METH_VARARGS,
     "_overlap($module, outs, ins, /)\n--\n\nThe first array of outs whose memory overlaps another or one of ins, or -1."},
    {"_lanes", lane_count, METH_NOARGS, "_lanes($module, /)\n--\n\nHow many series one SIMD group holds."},
    {"usable_cores", py_usable_cores, METH_NOARGS,
     "usable_cores($module, /)\n--\n\nCores this process may run on (its affinity mask)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

}  // namespace batch

int add_batch(PyObject* module) noexcept {
  try {
    check_status(PyModule_AddFunctions(module, batch::batch_methods));
    return 0;
  } catch (...) {
    translate_current_exception();
    return -1;
  }
}

}  // namespace corvane::engine
