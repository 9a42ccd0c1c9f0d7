// Stream types: incremental indicators, one bar (or one tick of many symbols) at a time, on the
// kernels the module's loops use. One template makes every type; the indicators differ only in
// their parameters, state and step (stream_indicators.hpp).
#include <cmath>
#include "engine/stream_indicators.hpp"
#include "engine/stream_kernel.hpp"
#include "kernels/window_dot.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <limits>
#include <string>
#include <utility>


namespace corvane::engine {
namespace stream {

float numpy_window_extreme(PyObject* reduction, const FloatRing& ring, float newest, int64_t width) {
  const int64_t length = std::min(ring.size() + 1, width);
  const npy_intp dims[1] = {static_cast<npy_intp>(length)};
  Ref window = new_array(1, dims, NPY_FLOAT);
  auto* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(window.get())));
  const int64_t skip = ring.size() - (length - 1);
  for (int64_t k = 0; k + 1 < length; ++k) data[k] = ring.at(skip + k);
  data[length - 1] = newest;
  Ref extreme = check(call_interpreter([&] { return PyObject_CallOneArg(reduction, window.get()); }));
  const double value = PyFloat_AsDouble(extreme.get());
  if (value == -1.0 && PyErr_Occurred()) fail();
  return static_cast<float>(value);
}

namespace {

// ---- Results of one bar, of a tick and of a block ------------------------------------------

template <class E>
constexpr E nan_of() {
  return std::numeric_limits<E>::quiet_NaN();
}

template <class E>
bool has_value(const ScalarOut<E>& out) {
  return out.has;
}
bool has_value(const RangeRow&) { return true; }
bool has_value(const HalfTrendOut&) { return true; }
template <class Kn>
bool has_value(const KernelRow<Kn>&) {
  return true;
}

// What a missing bar gets: NaN, and no signal.
template <class Out>
struct Missing;
template <class E>
struct Missing<ScalarOut<E>> {
  static ScalarOut<E> value() { return {nan_of<E>(), true}; }
};
template <>
struct Missing<RangeRow> {
  static RangeRow value() { return {nan_of<double>(), nan_of<double>(), nan_of<double>()}; }
};
template <>
struct Missing<HalfTrendOut> {
  static HalfTrendOut value() {
    const float n = nan_of<float>();
    return {n, n, n, n, n, false, false};
  }
};
template <class Kn>
struct Missing<KernelRow<Kn>> {
  static KernelRow<Kn> value() {
    KernelRow<Kn> row;
    for (double& v : row.v) v = nan_of<double>();
    return row;
  }
};

PyTypeObject* halftrend_bar_type = nullptr;
// Filled by add_all and kept from then on; the halftrend sink uses them as dict keys, in the order
// of its seven arrays.
PyObject* halftrend_keys[7] = {};
constexpr const char* kHalfTrendKeys[7] = {"halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell"};

// A missing value is None here but NaN in a Sink: a single bar's result is a Python object, while
// an array entry has to be a float.
Ref to_python(const ScalarOut<float>& out) {
  if (!out.has) return Ref::borrow(Py_None);
  return float32_scalar(out.value);
}
Ref to_python(const ScalarOut<double>& out) {
  if (!out.has) return Ref::borrow(Py_None);
  return check(PyFloat_FromDouble(out.value));
}
Ref to_python(const RangeRow& row) {
  Ref high = check(PyFloat_FromDouble(row.high_band));
  Ref low = check(PyFloat_FromDouble(row.low_band));
  Ref filter = check(PyFloat_FromDouble(row.filter));
  // PyTuple_Pack takes its own references, so the three Refs may drop theirs on return.
  return check(PyTuple_Pack(3, high.get(), low.get(), filter.get()));
}
Ref to_python(const HalfTrendOut& out) {
  Ref bar = check(PyStructSequence_New(halftrend_bar_type));
  const float values[5] = {out.line, out.atr_high, out.atr_low, out.arrow_up, out.arrow_down};
  // SET_ITEM steals its reference, hence the release(). The positions must agree with
  // halftrend_bar_fields.
  for (int k = 0; k < 5; ++k) PyStructSequence_SET_ITEM(bar.get(), k, float32_scalar(values[k]).release());
  PyStructSequence_SET_ITEM(bar.get(), 5, PyLong_FromLong(out.buy ? 1 : 0));
  PyStructSequence_SET_ITEM(bar.get(), 6, PyLong_FromLong(out.sell ? 1 : 0));
  return bar;
}

// One bar of a kernel with several outputs: a named tuple "<Stream>Bar", its fields the outputs.
template <class Kn>
struct KernelBar {
  static constexpr size_t kOut = Kn::kOutputs.size();
  static inline PyTypeObject* type = nullptr;

  static void add(PyObject* module) {
    static const std::string name = std::string("corvane_tools.stream.") + Kn::kStream + "Bar";
    static const std::string doc = std::string("One bar of ") + Kn::kStream + ", named as corvane_tools." +
                                   Kn::kName + "'s columns.";
    static PyStructSequence_Field fields[kOut + 1] = {};
    for (size_t k = 0; k < kOut; ++k) fields[k] = {Kn::kOutputs[k], nullptr};
    static PyStructSequence_Desc desc = {name.c_str(), doc.c_str(), fields, static_cast<int>(kOut)};
    type = PyStructSequence_NewType(&desc);
    if (!type) fail();
    Py_INCREF(type);
    check_status(PyModule_AddObject(module, name.c_str() + std::strlen("corvane_tools.stream."),
                                    reinterpret_cast<PyObject*>(type)));
  }
};

template <class Kn>
Ref to_python(const KernelRow<Kn>& row) {
  // The type's own allocation: PyStructSequence_New looks its two sizes up in the type's dict on
  // every call, a third of an update's cost; here they are known (every field visible).
  PyTypeObject* const type = KernelBar<Kn>::type;
  Ref bar = check(type->tp_alloc(type, static_cast<Py_ssize_t>(KernelBar<Kn>::kOut)));
  for (size_t k = 0; k < KernelBar<Kn>::kOut; ++k) {
    PyStructSequence_SET_ITEM(bar.get(), static_cast<Py_ssize_t>(k), check(PyFloat_FromDouble(row.v[k])).release());
  }
  return bar;
}

npy_intp element_count(int ndim, const npy_intp* dims) {
  npy_intp n = 1;
  for (int d = 0; d < ndim; ++d) n *= dims[d];
  return n;
}

// Writes results straight into NumPy memory. The constructor and finish() create or hand over
// Python objects and need the interpreter lock; store() and missing() just write memory, so loops
// may call them without it. The flat index `i` is not range checked.
template <class Out>
class Sink;

// One value per bar (or per symbol and bar), NaN where a symbol had no bar.
template <class E>
class Sink<ScalarOut<E>> {
 public:
  Sink(int ndim, const npy_intp* dims, bool = false)
      : array_(new_array(ndim, dims, type_num_of<E>())),
        data_(static_cast<E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array_.get())))) {}
  void store(npy_intp i, const ScalarOut<E>& out) noexcept { data_[i] = out.has ? out.value : nan_of<E>(); }
  void missing(npy_intp i) noexcept { data_[i] = nan_of<E>(); }
  // For block kernels that write a run of means at once instead of going through store().
  E* data() noexcept { return data_; }
  // Gives the array away, so a sink can be finished just once.
  Ref finish() { return std::move(array_); }

 private:
  Ref array_;
  E* data_;
};

// Rows of high band, low band and filter. One series: the (n, 3) Fortran-order array the module
// returns (the transpose of a C-order (3, n) array); a tick: (symbols, 3); a block: (bars, symbols, 3).
template <>
class Sink<RangeRow> {
 public:
  Sink(int ndim, const npy_intp* dims, bool series = false)
      : columns_(series), count_(element_count(ndim, dims)) {
    // Room for two dimensions plus the trailing 3.
    npy_intp shape[3];
    if (columns_) {
      shape[0] = 3;
      shape[1] = dims[0];
      array_ = new_array(2, shape, NPY_DOUBLE);
    } else {
      for (int d = 0; d < ndim; ++d) shape[d] = dims[d];
      shape[ndim] = 3;
      array_ = new_array(ndim + 1, shape, NPY_DOUBLE);
    }
    data_ = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array_.get())));
  }
  void store(npy_intp i, const RangeRow& row) noexcept {
    // With 4 bars, bar 1 goes to elements 1, 5 and 9 in the column layout, and to 3, 4 and 5 in
    // the row layout.
    if (columns_) {
      data_[i] = row.high_band;
      data_[count_ + i] = row.low_band;
      data_[2 * count_ + i] = row.filter;
    } else {
      data_[3 * i] = row.high_band;
      data_[3 * i + 1] = row.low_band;
      data_[3 * i + 2] = row.filter;
    }
  }
  void missing(npy_intp i) noexcept { store(i, {nan_of<double>(), nan_of<double>(), nan_of<double>()}); }
  Ref finish() {
    if (!columns_) return std::move(array_);
    // A null permutation reverses the axes, so (3, n) becomes (n, 3) without moving a value; the
    // view keeps the underlying array alive.
    return check(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(array_.get()), nullptr));
  }

 private:
  bool columns_;
  npy_intp count_;
  Ref array_;
  double* data_ = nullptr;
};

// A kernel's outputs: one array each, in a dict keyed by output name.
template <class Kn>
class Sink<KernelRow<Kn>> {
 public:
  static constexpr size_t kOut = Kn::kOutputs.size();
  Sink(int ndim, const npy_intp* dims, bool = false) {
    for (size_t k = 0; k < kOut; ++k) {
      arrays_[k] = new_array(ndim, dims, NPY_DOUBLE);
      data_[k] = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arrays_[k].get())));
    }
  }
  void store(npy_intp i, const KernelRow<Kn>& row) noexcept {
    for (size_t k = 0; k < kOut; ++k) data_[k][i] = row.v[k];
  }
  void missing(npy_intp i) noexcept {
    for (size_t k = 0; k < kOut; ++k) data_[k][i] = nan_of<double>();
  }
  Ref finish() {
    Ref dict = check(PyDict_New());
    for (size_t k = 0; k < kOut; ++k) check_status(PyDict_SetItemString(dict.get(), Kn::kOutputs[k], arrays_[k].get()));
    return dict;
  }

 private:
  Ref arrays_[kOut];
  double* data_[kOut] = {};
};

// The seven arrays of the module's dict; buy and sell of np.where's integer type.
template <>
class Sink<HalfTrendOut> {
 public:
  Sink(int ndim, const npy_intp* dims, bool = false) {
    for (int k = 0; k < 5; ++k) {
      arrays_[k] = new_array(ndim, dims, NPY_FLOAT);
      floats_[k] = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arrays_[k].get())));
    }
    for (int k = 5; k < 7; ++k) {
      arrays_[k] = new_array(ndim, dims, NPY_DEFAULT_INT);
      flags_[k - 5] = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(arrays_[k].get()));
    }
    // NumPy's default integer has 4 or 8 bytes depending on platform and NumPy version, so the
    // size is read from the array just made and set_flag writes that many.
    wide_ = PyArray_ITEMSIZE(reinterpret_cast<PyArrayObject*>(arrays_[5].get())) == 8;
  }
  void store(npy_intp i, const HalfTrendOut& out) noexcept {
    floats_[0][i] = out.line;
    floats_[1][i] = out.atr_high;
    floats_[2][i] = out.atr_low;
    floats_[3][i] = out.arrow_up;
    floats_[4][i] = out.arrow_down;
    set_flag(0, i, out.buy);
    set_flag(1, i, out.sell);
  }
  void missing(npy_intp i) noexcept {
    for (float* f : floats_) f[i] = nan_of<float>();
    // An integer has no NaN: both flags of a symbol without a bar are 0, and it is the float
    // arrays that mark it as missing.
    set_flag(0, i, false);
    set_flag(1, i, false);
  }
  Ref finish() {
    Ref dict = check(PyDict_New());
    // PyDict_SetItem takes its own reference, so the sink still owns its arrays and drops them
    // when it is destroyed.
    for (int k = 0; k < 7; ++k) check_status(PyDict_SetItem(dict.get(), halftrend_keys[k], arrays_[k].get()));
    return dict;
  }

 private:
  void set_flag(int which, npy_intp i, bool value) noexcept {
    write_flag(flags_[which] + i * (wide_ ? 8 : 4), wide_, value);
  }
  Ref arrays_[7];
  float* floats_[5] = {};
  char* flags_[2] = {};
  bool wide_ = true;
};


// ---- The object -----------------------------------------------------------------------------

template <class K>
struct Impl {
  using Params = typename K::Params;
  using State = typename K::State;
  Params params;
  Py_ssize_t symbols;  // 0: one series, bars given as numbers
  std::vector<State> states;
  std::vector<typename K::Prep> preps;
  std::vector<State> scratch;  // peeks step a copy; kept to reuse its buffers
  bool busy = false;           // an extend runs without the interpreter lock
  bool skip_missing = false;   // update/peek: a bar with a NaN input is not stepped (NaN out)

  Impl(const ParamValues& values, Py_ssize_t n)
      : params(values), symbols(n), states(static_cast<size_t>(std::max<Py_ssize_t>(n, 1)), State(params)) {}
  Impl(Params&& p, Py_ssize_t n)
      : params(std::move(p)), symbols(n), states(static_cast<size_t>(std::max<Py_ssize_t>(n, 1)), State(params)) {}
  Impl(const Impl& other)
      : params(other.params), symbols(other.symbols), states(other.states), skip_missing(other.skip_missing) {}
};

// `impl` points to an Impl<K>. It is untyped because all stream types share this object layout;
// the K of the function that reads it must be the K of the type.
struct StreamObject {
  PyObject_HEAD
  void* impl;
};

// Set by make_type; copy and reduce need the type object itself.
template <class K>
struct TypeSlot {
  static inline PyTypeObject* type = nullptr;
};

// A method's doc, its first line the text signature the arguments bind by: the inputs by position or
// keyword, `mask` by keyword only (None, or left out, for a single series).
inline std::string method_doc(const char* method, const char* const* inputs, int count, const char* text) {
  std::string doc = std::string(method) + "($self, ";
  for (int k = 0; k < count; ++k) doc += std::string(inputs[k]) + ", ";
  return doc + "*, mask=None)\n--\n\n" + text;
}

// Method names as messages show them, made once per type.
template <class K>
struct Names {
  static inline const std::string type = std::string(K::kName) + "()";
  static inline const std::string update = std::string(K::kName) + ".update()";
  static inline const std::string peek = std::string(K::kName) + ".peek()";
  static inline const std::string extend = std::string(K::kName) + ".extend()";
  static inline const std::string setstate = std::string(K::kName) + ".__setstate__()";
  static inline const std::string update_doc = method_doc(
      "update", K::kInputNames, K::kInputs,
      "Commit one bar and return its values (for symbols=N: arrays of N values, optional mask).");
  static inline const std::string peek_doc =
      method_doc("peek", K::kInputNames, K::kInputs, "The values a bar would get, without committing it.");
  static inline const std::string extend_doc =
      method_doc("extend", K::kInputNames, K::kInputs,
                 "Commit a block of bars; returns what the corvane function returns for them.");
  // The inputs, then the mask of a multi-symbol stream.
  static constexpr auto with_mask = [] {
    std::array<const char*, K::kInputs + 1> names{};
    for (int k = 0; k < K::kInputs; ++k) names[static_cast<size_t>(k)] = K::kInputNames[k];
    names[K::kInputs] = "mask";
    return names;
  }();
};

// Makes no busy check, so it suits what an extend leaves unchanged: the parameters and the symbol
// count. Code that reads or changes the states goes through usable(), or tests `busy` first as
// repr does.
template <class K>
Impl<K>& impl_of(PyObject* self) noexcept {
  return *static_cast<Impl<K>*>(reinterpret_cast<StreamObject*>(self)->impl);
}

template <class K>
Impl<K>& usable(PyObject* self) {
  Impl<K>& im = impl_of<K>(self);
  if (im.busy) raise_format(PyExc_RuntimeError, "%s is being extended or updated in another thread", K::kName);
  return im;
}

// Marks a stream in use for a scope (when `engage`); nested scopes restore what they found. A scope
// that is not engaged never touches the flag: its call may replace the stream's state meanwhile.
class BusyScope {
 public:
  explicit BusyScope(bool& flag, bool engage = true) noexcept : flag_(engage ? &flag : nullptr), was_(flag) {
    if (flag_) *flag_ = true;
  }
  ~BusyScope() {
    if (flag_) *flag_ = was_;
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool* flag_;
  bool was_;
};

// One whole step: prepare, the part that may fail, then commit, which changes the state and fills
// `out`. If prepare throws, commit does not run and `out` stays unset.
template <class K>
void step_one(const typename K::Params& p, typename K::State& s, const typename K::Elem* in, typename K::Out& out) {
  typename K::Prep prep;
  K::prepare(p, s, in, prep);
  K::commit(p, s, in, prep, out);
}

// ---- Construction and parameters ---------------------------------------------------------------

int64_t integer_parameter(PyObject* value, const char* where, const char* name) {
  // A float is refused even if a subclass of it offers __index__, so 2.0 is an error and not
  // silently 2. Anything else needs __index__, which admits NumPy integers as well as int.
  if (PyFloat_Check(value) || !PyIndex_Check(value)) {
    raise_format(PyExc_TypeError, "%s argument '%s' must be an integer, not %.200s", where, name,
                 Py_TYPE(value)->tp_name);
  }
  Ref index = check(PyNumber_Index(value));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is a valid value too, so the error indicator decides.
  if (v == -1 && PyErr_Occurred()) fail();
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;  // out of every range checked below
  return v;
}

// Parameters by position or keyword; `symbols`, when asked for, only by keyword.
template <class K>
ParamValues parse_params(PyObject* args, PyObject* kwargs, Py_ssize_t* symbols) {
  const char* where = Names<K>::type.c_str();
  // Borrowed references, one slot per parameter in declaration order; null means not given. A type
  // may have at most 4 parameters.
  PyObject* given[4] = {};
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > K::kParamCount) {
    raise_format(PyExc_TypeError, "%s takes at most %d positional arguments (%zd given)", where, K::kParamCount,
                 nargs);
  }
  for (Py_ssize_t k = 0; k < nargs; ++k) given[k] = PyTuple_GET_ITEM(args, k);
  PyObject* symbols_obj = nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      int slot = -1;
      for (int k = 0; k < K::kParamCount; ++k) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, K::kParams[k].name) == 0) slot = k;
      }
      if (slot >= 0) {
        // Catches a parameter given both by position and by name, such as Ema2(5, length=5).
        if (given[slot]) {
          raise_format(PyExc_TypeError, "%s got multiple values for argument '%s'", where, K::kParams[slot].name);
        }
        given[slot] = value;
      } else if (symbols && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "symbols") == 0) {
        // Reached only when the caller passed a place for the count; with a null `symbols` the
        // word is an unexpected keyword like any other.
        symbols_obj = value;
      } else {
        raise_format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", where, key);
      }
    }
  }
  ParamValues values;
  for (int k = 0; k < K::kParamCount; ++k) {
    const ParamSpec& spec = K::kParams[k];
    if (!given[k]) {
      if (!spec.has_default) raise_format(PyExc_TypeError, "%s missing required argument '%s'", where, spec.name);
      // A default is stored in both forms, whatever the parameter's kind: an amplitude of 2
      // becomes real 2.0 and integer 2. A given value fills just the form of its kind.
      values.real[k] = spec.default_value;
      values.integer[k] = static_cast<int64_t>(spec.default_value);
    } else if (spec.integer) {
      values.integer[k] = integer_parameter(given[k], where, spec.name);
    } else {
      values.real[k] = scalar_f64(given[k], where, spec.name);
    }
  }
  if (symbols) {
    *symbols = 0;
    // None means the same as leaving it out: one series, recorded as 0. An explicit 0 is refused
    // below and not taken for that.
    if (symbols_obj && symbols_obj != Py_None) {
      const int64_t n = integer_parameter(symbols_obj, where, "symbols");
      if (n < 1 || n > (int64_t{1} << 40)) {
        raise_format(PyExc_ValueError, "%s: symbols must be between 1 and 2**40 (got %lld)", K::kName,
                     static_cast<long long>(n));
      }
      *symbols = static_cast<Py_ssize_t>(n);
    }
  }
  return values;
}

// The parameters as a tuple in declaration order, so that the type can be called with it and
// parse_params can read it back as positional arguments.
template <class K>
Ref params_tuple(const typename K::Params& p) {
  Ref t = check(PyTuple_New(K::kParamCount));
  for (int k = 0; k < K::kParamCount; ++k) {
    PyObject* v = K::kParams[k].integer ? PyLong_FromLongLong(p.values.integer[k])
                                        : PyFloat_FromDouble(p.values.real[k]);
    if (!v) fail();
    // SET_ITEM takes over the reference to `v`. If a later item fails, dropping the tuple releases
    // those already placed.
    PyTuple_SET_ITEM(t.get(), k, v);
  }
  return t;
}

template <class K>
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Py_ssize_t symbols = 0;
    const ParamValues values = parse_params<K>(args, kwargs, &symbols);
    Ref self = check(type->tp_alloc(type, 0));
    // tp_alloc returns zeroed memory. If building the Impl throws, for instance because so many
    // symbols do not fit in memory, `self` is dropped with a null impl, which tp_dealloc deletes
    // without effect.
    reinterpret_cast<StreamObject*>(self.get())->impl = new Impl<K>(values, symbols);
    return self;
  });
}

template <class K>
void tp_dealloc(PyObject* self) {
  // Instances of a heap type own a reference to it, taken by tp_alloc. It is given back last,
  // since tp_free is still read from the type.
  PyTypeObject* type = Py_TYPE(self);
  delete static_cast<Impl<K>*>(reinterpret_cast<StreamObject*>(self)->impl);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- update and peek ------------------------------------------------------------------------

// The inputs of a single series: `mask` may be given, as None, like the signature every stream has.
template <class K>
void bind_single(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a) {
  PyObject* all[K::kInputs + 1];
  bind_arguments(method, Names<K>::with_mask.data(), K::kInputs + 1, K::kInputs, K::kInputs, args, nargs, kwnames,
                 all);
  if (all[K::kInputs] && all[K::kInputs] != Py_None) {
    raise_format(PyExc_TypeError, "%s: mask is only for streams with symbols=N", method);
  }
  for (int k = 0; k < K::kInputs; ++k) a[k] = all[k];
}

template <class K, bool Commit>
Ref single_tick(PyObject* self, const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Elem = typename K::Elem;
  PyObject* a[K::kInputs];
  if (nargs == K::kInputs && !kwnames) {
    for (int k = 0; k < K::kInputs; ++k) a[k] = args[k];
  } else {
    bind_single<K>(method, args, nargs, kwnames, a);
  }
  Elem in[K::kInputs];
  for (int k = 0; k < K::kInputs; ++k) in[k] = scalar<Elem>(a[k], method, K::kInputNames[k]);
  // Only now the state: a number's own __float__ may have run code that replaced it. A stream whose
  // steps can fail is already marked in use by this call (see tick), so nothing else touched it.
  Impl<K>& im = K::kMayFail ? impl_of<K>(self) : usable<K>(self);
  if (im.symbols) raise_format(PyExc_RuntimeError, "%s: the stream was changed while its bar was read", method);
  if (im.skip_missing) {
    for (int k = 0; k < K::kInputs; ++k) {
      if (std::isnan(in[k])) return to_python(Missing<typename K::Out>::value());
    }
  }
  typename K::Out out;
  if constexpr (Commit) {
    step_one<K>(im.params, im.states[0], in, out);
  } else {
    if (im.scratch.empty()) {
      im.scratch.push_back(im.states[0]);
    } else {
      im.scratch[0] = im.states[0];
    }
    step_one<K>(im.params, im.scratch[0], in, out);
  }
  return to_python(out);
}

template <class Elem, int N>
bool any_nan(const Elem (&x)[N]) noexcept {
  bool nan = false;
  for (int k = 0; k < N; ++k) nan = nan || std::isnan(x[k]);
  return nan;
}

// One tick of steps that cannot fail. Everything the loop reads is held in locals: with stores
// to the states and the result between them, the compiler would otherwise reload each one.
// Flattened, so a step left out of line elsewhere is inlined here: a call per symbol costs more
// than many a step, and the steps of consecutive symbols overlap only within one loop body.
template <class K>
[[gnu::flatten]] void tick_all(Impl<K>& im, const ArrayArg* in, const ArrayArg* mask, npy_intp n, Sink<typename K::Out>& sink) {
  using Elem = typename K::Elem;
  const bool skip = im.skip_missing;
  const typename K::Params params = im.params;
  typename K::State* const states = im.states.data();
  const char* data[K::kInputs];
  npy_intp stride[K::kInputs];
  bool contiguous = mask == nullptr;
  for (int k = 0; k < K::kInputs; ++k) {
    data[k] = in[k].data;
    stride[k] = in[k].strides[0];
    contiguous = contiguous && stride[k] == static_cast<npy_intp>(sizeof(Elem));
  }
  if constexpr (requires { &K::commit_lanes; }) {
    // Symbols in chunks, so that the kernel can run one stage across all of them in lanes.
    typename K::State* chunk[kLaneChunk];
    Elem xs[kLaneChunk][K::kInputs];
    npy_intp where[kLaneChunk];
    typename K::Out outs[kLaneChunk];
    npy_intp m = 0;
    auto flush = [&] {
      K::commit_lanes(params, chunk, xs, m, outs);
      for (npy_intp j = 0; j < m; ++j) sink.store(where[j], outs[j]);
      m = 0;
    };
    const char* const mask_data = mask ? mask->data : nullptr;
    const npy_intp mask_stride = mask ? mask->strides[0] : 0;
    for (npy_intp s = 0; s < n; ++s) {
      if (mask_data && load<npy_bool>(mask_data + s * mask_stride) == 0) {
        sink.missing(s);
        continue;
      }
      for (int k = 0; k < K::kInputs; ++k) xs[m][k] = load<Elem>(data[k] + s * stride[k]);
      if (skip && any_nan(xs[m])) {  // the slot is taken by the next symbol with a bar
        sink.missing(s);
        continue;
      }
      chunk[m] = states + s;
      where[m] = s;
      if (++m == kLaneChunk) flush();
    }
    if (m > 0) flush();
    return;
  }
  const typename K::Prep prep{};
  typename K::Out out;
  Elem x[K::kInputs];
  if (contiguous) {
    for (npy_intp s = 0; s < n; ++s) {
      for (int k = 0; k < K::kInputs; ++k) x[k] = reinterpret_cast<const Elem*>(data[k])[s];
      if (skip && any_nan(x)) {
        sink.missing(s);
        continue;
      }
      K::commit(params, states[s], x, prep, out);
      sink.store(s, out);
    }
    return;
  }
  const char* const mask_data = mask ? mask->data : nullptr;
  const npy_intp mask_stride = mask ? mask->strides[0] : 0;
  for (npy_intp s = 0; s < n; ++s) {
    if (mask_data && load<npy_bool>(mask_data + s * mask_stride) == 0) {
      sink.missing(s);
      continue;
    }
    for (int k = 0; k < K::kInputs; ++k) x[k] = load<Elem>(data[k] + s * stride[k]);
    if (skip && any_nan(x)) {
      sink.missing(s);
      continue;
    }
    K::commit(params, states[s], x, prep, out);
    sink.store(s, out);
  }
}

template <class K, bool Commit>
Ref multi_tick(Impl<K>& im, const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Elem = typename K::Elem;
  PyObject* a[K::kInputs + 1];
  bind_arguments(method, Names<K>::with_mask.data(), K::kInputs + 1, K::kInputs, K::kInputs, args, nargs, kwnames,
                 a);
  const npy_intp n = im.symbols;
  ArrayArg in[K::kInputs];
  for (int k = 0; k < K::kInputs; ++k) {
    in[k] = array_argument(a[k], method, K::kInputNames[k], type_num_of<Elem>(), 1, &n, "one per symbol");
  }
  const bool masked = a[K::kInputs] && a[K::kInputs] != Py_None;
  ArrayArg mask;
  if (masked) mask = array_argument(a[K::kInputs], method, "mask", NPY_BOOL, 1, &n, "one per symbol");
  auto bar_of = [&](npy_intp s, Elem* x) {
    for (int k = 0; k < K::kInputs; ++k) x[k] = load<Elem>(in[k].data + s * in[k].strides[0]);
  };
  const bool skip = im.skip_missing;
  auto has_bar = [&](npy_intp s) {
    if (masked && load<npy_bool>(mask.data + s * mask.strides[0]) == 0) return false;
    if (!skip) return true;
    Elem y[K::kInputs];
    bar_of(s, y);
    return !any_nan(y);
  };

  Sink<typename K::Out> sink(1, &n);
  typename K::Out out;
  Elem x[K::kInputs];
  if constexpr (!Commit) {
    if (im.scratch.empty()) im.scratch.push_back(im.states[0]);
    for (npy_intp s = 0; s < n; ++s) {
      if (!has_bar(s)) {
        sink.missing(s);
        continue;
      }
      bar_of(s, x);
      im.scratch[0] = im.states[static_cast<size_t>(s)];
      step_one<K>(im.params, im.scratch[0], x, out);
      sink.store(s, out);
    }
  } else if constexpr (K::kMayFail) {
    // Every symbol's fallible part first, so that a failure can be undone before anything commits.
    im.preps.resize(static_cast<size_t>(n));
    npy_intp s = 0;
    try {
      for (; s < n; ++s) {
        if (!has_bar(s)) continue;
        bar_of(s, x);
        K::prepare(im.params, im.states[static_cast<size_t>(s)], x, im.preps[static_cast<size_t>(s)]);
      }
    } catch (...) {
      for (npy_intp t = 0; t < s; ++t) {
        if (has_bar(t)) K::unprepare(im.params, im.states[static_cast<size_t>(t)]);
      }
      throw;
    }
    for (s = 0; s < n; ++s) {
      if (!has_bar(s)) {
        sink.missing(s);
        continue;
      }
      bar_of(s, x);
      K::commit(im.params, im.states[static_cast<size_t>(s)], x, im.preps[static_cast<size_t>(s)], out);
      sink.store(s, out);
    }
  } else {
    tick_all<K>(im, in, masked ? &mask : nullptr, n, sink);
  }
  return sink.finish();
}

template <class K, bool Commit>
PyObject* tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Impl<K>& im = usable<K>(self);
    // Steps that can fail call NumPy, whose Python code lets other threads run: they must not
    // step the same states meanwhile, nor have their bars overwritten by this call's commit.
    BusyScope held(im.busy, K::kMayFail);
    const char* method = Commit ? Names<K>::update.c_str() : Names<K>::peek.c_str();
    if (!im.symbols) return single_tick<K, Commit>(self, method, args, nargs, kwnames);
    return multi_tick<K, Commit>(im, method, args, nargs, kwnames);
  });
}

// ---- extend ---------------------------------------------------------------------------------

// Blocks this large run without the interpreter lock, when no step can call into Python.
constexpr npy_intp kUnlockedBlock = 1 << 14;

// A block of halftrend bars: both smoothings first, in one pass of two independent chains, then
// the bars, their windows stepped over the kept bars and the block as one run; NaN or zero windows
// still go to NumPy. The state is a copy, committed by the caller only when every bar stepped.
void halftrend_block(const HalfTrendK::Params& p, HalfTrendK::State& s, const ArrayArg* in, npy_intp n,
                     Sink<HalfTrendOut>& sink) {
  std::vector<float> smoothed(2 * static_cast<size_t>(n));
  float* highma = smoothed.data();
  float* lowma = highma + n;
  for (npy_intp i = 0; i < n; ++i) {
    highma[i] = p.smoothing.step<kernels::fp::Ordered>(s.high_smoothing, load<float>(in[0].data + i * in[0].strides[0]));
    lowma[i] = p.smoothing.step<kernels::fp::Ordered>(s.low_smoothing, load<float>(in[1].data + i * in[1].strides[0]));
  }
  // The kept bars, then the block's: bar k of the stream is at k - first.
  const int64_t kept = s.recent_high.size();
  const int64_t first = s.bars - kept;
  std::vector<float> highs(static_cast<size_t>(kept + n)), lows(static_cast<size_t>(kept + n));
  for (int64_t k = 0; k < kept; ++k) {
    highs[static_cast<size_t>(k)] = s.recent_high.at(k);
    lows[static_cast<size_t>(k)] = s.recent_low.at(k);
  }
  for (npy_intp i = 0; i < n; ++i) {
    highs[static_cast<size_t>(kept + i)] = load<float>(in[0].data + i * in[0].strides[0]);
    lows[static_cast<size_t>(kept + i)] = load<float>(in[1].data + i * in[1].strides[0]);
  }
  auto high_at = [&](int64_t k) { return highs[static_cast<size_t>(k - first)]; };
  auto low_at = [&](int64_t k) { return lows[static_cast<size_t>(k - first)]; };
  const int64_t a = p.amplitude;
  HalfTrendOut out;
  HalfTrendK::Prep prep;
  float x[4];
  for (npy_intp i = 0; i < n; ++i) {
    for (int k = 0; k < 4; ++k) x[k] = load<float>(in[k].data + i * in[k].strides[0]);
    const int64_t bar = s.bars;
    if (!s.highest.step(high_at, bar, prep.high_price)) {
      prep.high_price = numpy_window_extreme(numpy_functions().max, s.recent_high, x[0], a);
    }
    if (!s.lowest.step(low_at, bar, prep.low_price)) {
      prep.low_price = numpy_window_extreme(numpy_functions().min, s.recent_low, x[1], a);
    }
    HalfTrendK::commit_smoothed(p, s, x, prep, highma[i], lowma[i], out);
    sink.store(i, out);
  }
}

// The means of every full window ending in a block of contiguous values, through the module's
// window kernel, written to `out`: the windows that reach back before the block take their earlier
// values from `window` (through a small buffer), the others read the block where it is. `window`
// then takes in the block. Returns how many means were written (one per value from the first full
// window on).
npy_intp block_means(Window& window, const double* values, npy_intp n, double* out) {
  const auto dot = numpy_functions().double_dot;
  const npy_intp width = window.width();
  const npy_intp carried = std::min<npy_intp>(window.count(), width - 1);
  const npy_intp count = std::max<npy_intp>(0, carried + n - width + 1);
  const npy_intp head = std::min(carried, count);  // windows that start before the block
  if (head > 0) {
    const npy_intp span = head + width - 1;
    std::vector<double> buffer(static_cast<size_t>(span));
    std::memcpy(buffer.data(), window.last(carried), static_cast<size_t>(carried) * sizeof(double));
    std::memcpy(buffer.data() + carried, values, static_cast<size_t>(span - carried) * sizeof(double));
    kernels::window_means(dot, reinterpret_cast<const char*>(buffer.data()), sizeof(double), width, head, out);
  }
  if (count > head) {
    kernels::window_means(dot, reinterpret_cast<const char*>(values), sizeof(double), width, count - head,
                          out + head);
  }
  for (npy_intp k = std::max<npy_intp>(0, n - width); k < n; ++k) window.push(values[k]);
  return count;
}

// The block's values as contiguous doubles: the argument itself when it is (and aligned, so it can
// be read as doubles), else a copy in `copy`.
const double* contiguous(const ArrayArg& a, npy_intp n, double* copy) {
  const bool aligned = reinterpret_cast<uintptr_t>(a.data) % alignof(double) == 0;
  if (aligned && (a.strides[0] == static_cast<npy_intp>(sizeof(double)) || n <= 1)) {
    return reinterpret_cast<const double*>(a.data);
  }
  for (npy_intp i = 0; i < n; ++i) copy[i] = load<double>(a.data + i * a.strides[0]);
  return copy;
}

// range_size over a block into `out`: NaN until both windows are full, then the scaled means.
// `scratch` holds 2 * n doubles.
void range_size_block(const RangeSizeParams& p, RangeSizeState& s, const double* x, npy_intp n, double* out,
                      double* scratch) {
  double* differences = scratch;
  double* first = scratch + n;
  if (n > 0) differences[0] = s.bars == 0 ? 0.0 : kernels::range_difference(x[0], s.previous);
  for (npy_intp i = 1; i < n; ++i) differences[i] = kernels::range_difference(x[i], x[i - 1]);
  if (n > 0) s.previous = x[n - 1];
  s.bars = add_bars(s.bars, n);
  const npy_intp firsts = block_means(s.differences, differences, n, first);
  const npy_intp seconds = block_means(s.means, first, firsts, out + (n - firsts));
  // The second means belong to the last `seconds` bars; everything before them is warm-up. They
  // move up from where they were written, so the last is moved first.
  double* scaled = out + (n - seconds);
  const double* means = out + (n - firsts);
  for (npy_intp k = seconds - 1; k >= 0; --k) scaled[k] = p.scale(means[k]);
  std::fill(out, scaled, std::numeric_limits<double>::quiet_NaN());
}

// Block hooks: an indicator whose whole block beats stepping bar by bar (or must be done whole)
// says so here, for the blocks applies() takes. `kScratch`
// doubles per bar come from NumPy's allocator (which asks for huge pages for large blocks, as for
// the function's own arrays); `kUnlocked` blocks no step of which calls into Python run without the
// interpreter lock once they are long enough. Indicators without a hook step bar by bar.
template <class K>
struct Block {
  static constexpr bool kHas = false;
};

template <>
struct Block<HalfTrendK> {
  static constexpr bool kHas = true;
  static constexpr bool kUnlocked = false;  // NaN or zero windows ask NumPy
  static constexpr npy_intp kScratch = 0;
  static bool applies(const HalfTrendK::Params&, npy_intp) noexcept { return true; }
  static void run(const HalfTrendK::Params& p, HalfTrendK::State& s, const ArrayArg* in, npy_intp n,
                  Sink<HalfTrendOut>& sink, double*) {
    halftrend_block(p, s, in, n, sink);
  }
};

// The equal-weight indicators: whole-block window kernels instead of a dot per bar. Their scratch:
// a contiguous copy of a strided block, range_size's differences and first means, the swing's range.
struct WindowBlock {
  static constexpr bool kHas = true;
  static constexpr bool kUnlocked = true;
  static constexpr npy_intp kScratch = 4;
  template <class P>
  static bool applies(const P&, npy_intp) noexcept {
    return true;
  }
};

template <>
struct Block<EmaK> : WindowBlock {
  static void run(const EmaK::Params&, EmaK::State& s, const ArrayArg* in, npy_intp n, Sink<EmaK::Out>& sink,
                  double* scratch) {
    block_means(s.window, contiguous(in[0], n, scratch), n, sink.data());
    s.bars = add_bars(s.bars, n);
  }
};

template <>
struct Block<RangeSizeK> : WindowBlock {
  static void run(const RangeSizeK::Params& p, RangeSizeK::State& s, const ArrayArg* in, npy_intp n,
                  Sink<RangeSizeK::Out>& sink, double* scratch) {
    range_size_block(p, s, contiguous(in[0], n, scratch), n, sink.data(), scratch + n);
  }
};

template <>
struct Block<SarvintoSwingK> : WindowBlock {
  static void run(const SarvintoSwingK::Params& p, SarvintoSwingK::State& s, const ArrayArg* in, npy_intp n,
                  Sink<SarvintoSwingK::Out>& sink, double* scratch) {
    const double* x = contiguous(in[0], n, scratch);
    double* r = scratch + 3 * n;
    range_size_block(p, s.range, x, n, r, scratch + n);
    for (npy_intp i = 0; i < n; ++i) sink.store(i, kernels::range_filter_step(s.filter, x[i], r[i]));
    s.bars = s.range.bars;
  }
};

// A tema3 block whose combination NumPy decides between two NaNs position by position, as the
// function over the block leaves it to NumPy (see kernels::tema3_combine_as).
void tema3_block_as(const Tema3K::Params& p, Tema3K::State& s, const ArrayArg& in, npy_intp n,
                    Sink<ScalarOut<float>>& sink) {
  const std::vector<bool> subtract_keeps_first = numpy_keeps_first_nan(PyNumber_Subtract, n);
  const std::vector<bool> add_keeps_first = numpy_keeps_first_nan(PyNumber_Add, n);
  for (npy_intp i = 0; i < n; ++i) {
    const kernels::Tema3::Passes e = p.kernel.passes(s.s, load<float>(in.data + i * in.strides[0]));
    const size_t at = static_cast<size_t>(i);
    sink.store(i, {kernels::tema3_combine_as(e.e1, e.e2, e.e3, subtract_keeps_first[at], add_keeps_first[at])});
  }
  s.bars = add_bars(s.bars, n);
}

template <>
struct Block<Tema3K> {
  static constexpr bool kHas = true;
  static constexpr bool kUnlocked = false;  // asks NumPy
  static constexpr npy_intp kScratch = 0;
  // alpha 0: the passes may hold different NaNs, which NumPy chooses between.
  static bool applies(const Tema3K::Params& p, npy_intp n) noexcept { return n > 0 && p.kernel.ewma.alpha == 0.0; }
  static void run(const Tema3K::Params& p, Tema3K::State& s, const ArrayArg* in, npy_intp n,
                  Sink<ScalarOut<float>>& sink, double*) {
    tema3_block_as(p, s, in[0], n, sink);
  }
};

template <class K>
Ref single_extend(Impl<K>& im, const char* method, PyObject* const* a) {
  using Elem = typename K::Elem;
  const npy_intp any = -1;
  ArrayArg in[K::kInputs];
  for (int k = 0; k < K::kInputs; ++k) {
    in[k] = array_argument(a[k], method, K::kInputNames[k], type_num_of<Elem>(), 1, &any, "");
    if (in[k].shape[0] != in[0].shape[0]) {
      raise_format(PyExc_ValueError, "%s arguments must have the same length: '%s' has %zd bars, '%s' has %zd",
                   method, K::kInputNames[0], static_cast<Py_ssize_t>(in[0].shape[0]), K::kInputNames[k],
                   static_cast<Py_ssize_t>(in[k].shape[0]));
    }
  }
  const npy_intp n = in[0].shape[0];
  npy_intp outputs = n;
  if constexpr (requires { K::outputs(im.params, im.states[0], n); }) {
    outputs = static_cast<npy_intp>(K::outputs(im.params, im.states[0], n));
  }
  Sink<typename K::Out> sink(1, &outputs, true);

  // Local copies keep the recurrence and its factors in registers (stores to the result could
  // otherwise alias them), and the state is committed only when every bar stepped.
  typename K::State state = im.states[0];
  const typename K::Params params = im.params;
  auto run = [&] {
    typename K::Out out;
    Elem x[K::kInputs];
    npy_intp k = 0;
    for (npy_intp t = 0; t < n; ++t) {
      for (int i = 0; i < K::kInputs; ++i) x[i] = load<Elem>(in[i].data + t * in[i].strides[0]);
      step_one<K>(params, state, x, out);
      if (has_value(out)) sink.store(k++, out);
    }
  };
  bool whole_block = false;
  if constexpr (Block<K>::kHas) whole_block = Block<K>::applies(params, n);
  if (whole_block) {
    if constexpr (Block<K>::kHas) {
      Ref scratch_array;
      double* scratch = nullptr;
      if constexpr (Block<K>::kScratch > 0) {
        const npy_intp scratch_size = Block<K>::kScratch * n;
        scratch_array = new_array(1, &scratch_size, NPY_DOUBLE);
        scratch = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(scratch_array.get())));
      }
      if (Block<K>::kUnlocked && n >= kUnlockedBlock) {
        BusyScope busy(im.busy);
        WithoutGil unlocked;
        Block<K>::run(params, state, in, n, sink, scratch);
      } else {
        Block<K>::run(params, state, in, n, sink, scratch);
      }
    }
  } else if constexpr (!K::kMayFail) {
    if (n >= kUnlockedBlock) {
      BusyScope busy(im.busy);
      WithoutGil unlocked;
      run();
    } else {
      run();
    }
  } else {
    run();
  }
  im.states[0] = std::move(state);
  return sink.finish();
}

template <class K>
Ref multi_extend(Impl<K>& im, const char* method, PyObject* const* a) {
  using Elem = typename K::Elem;
  // Any number of bars, but exactly one column per symbol.
  const npy_intp extents[2] = {-1, im.symbols};
  ArrayArg in[K::kInputs];
  for (int k = 0; k < K::kInputs; ++k) {
    in[k] = array_argument(a[k], method, K::kInputNames[k], type_num_of<Elem>(), 2, extents, "symbols");
    if (in[k].shape[0] != in[0].shape[0]) {
      raise_format(PyExc_ValueError, "%s arguments must have the same length: '%s' has %zd bars, '%s' has %zd",
                   method, K::kInputNames[0], static_cast<Py_ssize_t>(in[0].shape[0]), K::kInputNames[k],
                   static_cast<Py_ssize_t>(in[k].shape[0]));
    }
  }
  const npy_intp bars = in[0].shape[0], n = im.symbols;
  const bool masked = a[K::kInputs] && a[K::kInputs] != Py_None;
  ArrayArg mask;
  if (masked) {
    // The number of bars is known by now, so the mask must match in both dimensions.
    const npy_intp mask_extents[2] = {bars, n};
    mask = array_argument(a[K::kInputs], method, "mask", NPY_BOOL, 2, mask_extents, "entries");
  }
  const npy_intp dims[2] = {bars, n};
  Sink<typename K::Out> sink(2, dims);

  // Steps that can fail run on copies, committed together at the end.
  std::vector<typename K::State> copies;
  // Types whose steps cannot fail work on im.states directly and save the copy, at the price of
  // having no rollback.
  if constexpr (K::kMayFail) copies = im.states;
  std::vector<typename K::State>& states = K::kMayFail ? copies : im.states;
  auto run = [&] {
    typename K::Out out;
    Elem x[K::kInputs];
    for (npy_intp t = 0; t < bars; ++t) {
      for (npy_intp s = 0; s < n; ++s) {
        // Bars are the rows: with 3 symbols, bar 2 of symbol 1 is entry 2 * 3 + 1 = 7.
        const npy_intp flat = t * n + s;
        // A masked bar is not stepped, so the symbols of one stream can end up with different bar
        // counts.
        if (masked && load<npy_bool>(mask.data + t * mask.strides[0] + s * mask.strides[1]) == 0) {
          sink.missing(flat);
          continue;
        }
        for (int i = 0; i < K::kInputs; ++i) {
          x[i] = load<Elem>(in[i].data + t * in[i].strides[0] + s * in[i].strides[1]);
        }
        step_one<K>(im.params, states[static_cast<size_t>(s)], x, out);
        sink.store(flat, out);
      }
    }
  };
  if constexpr (!K::kMayFail) {
    // The threshold counts steps and not bars: 100 bars of 200 symbols make 20000 steps, which is
    // above 16384.
    if (bars * n >= kUnlockedBlock) {
      BusyScope busy(im.busy);
      WithoutGil unlocked;
      run();
    } else {
      run();
    }
  } else {
    run();
    // Swapping the vectors cannot fail, so either all symbols take the block or none does.
    im.states.swap(copies);
  }
  return sink.finish();
}

template <class K>
PyObject* extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    Impl<K>& im = usable<K>(self);
    BusyScope held(im.busy, K::kMayFail);  // as in tick
    const char* method = Names<K>::extend.c_str();
    PyObject* a[K::kInputs + 1];
    if (!im.symbols) {
      bind_single<K>(method, args, nargs, kwnames, a);
      return single_extend<K>(im, method, a);
    }
    bind_arguments(method, Names<K>::with_mask.data(), K::kInputs + 1, K::kInputs, K::kInputs, args, nargs, kwnames,
                 a);
    return multi_extend<K>(im, method, a);
  });
}

// ---- copy, pickling, repr, attributes -----------------------------------------------------------

constexpr long kStateVersion = 1;

template <class K>
PyObject* copy(PyObject* self, PyObject* const*, Py_ssize_t) {
  return guarded([&] {
    Impl<K>& im = usable<K>(self);
    auto* twin = new Impl<K>(im);
    Ref object = Ref::steal(TypeSlot<K>::type->tp_alloc(TypeSlot<K>::type, 0));
    if (!object) {
      // Nothing owns the twin yet, so it is deleted by hand before fail() throws; this is why the
      // null test is written out instead of using check().
      delete twin;
      fail();
    }
    // From here on tp_dealloc is responsible for the twin.
    reinterpret_cast<StreamObject*>(object.get())->impl = twin;
    return object;
  });
}

template <class K>
Ref state_of(Impl<K>& im) {
  Writer w;
  // The states are written back to back without a count; __setstate__ learns how many to read from
  // the symbols entry.
  for (const auto& s : im.states) s.save(w);
  Ref version = check(PyLong_FromLong(kStateVersion));
  Ref name = check(PyUnicode_FromString(K::kName));
  Ref params = params_tuple<K>(im.params);
  Ref symbols = im.symbols ? check(PyLong_FromSsize_t(im.symbols)) : Ref::borrow(Py_None);
  Ref bytes = check(PyBytes_FromStringAndSize(w.bytes().data(), static_cast<Py_ssize_t>(w.bytes().size())));
  // __setstate__ reads these five by position. A change to their order, or to what save() writes,
  // calls for a new kStateVersion, or existing pickles would be misread.
  return check(PyTuple_Pack(5, version.get(), name.get(), params.get(), symbols.get(), bytes.get()));
}

template <class K>
PyObject* getstate(PyObject* self, PyObject* const*, Py_ssize_t) {
  return guarded([&] { return state_of<K>(usable<K>(self)); });
}

template <class K>
PyObject* reduce(PyObject* self, PyObject* const*, Py_ssize_t) {
  return guarded([&] {
    Impl<K>& im = usable<K>(self);
    // The constructor arguments leave out symbols, which is keyword-only. Ema2(5, symbols=3) is
    // rebuilt as Ema2(5), and the state then turns it into a stream of 3 symbols.
    Ref args = params_tuple<K>(im.params);
    Ref state = state_of<K>(im);
    return check(PyTuple_Pack(3, reinterpret_cast<PyObject*>(TypeSlot<K>::type), args.get(), state.get()));
  });
}

template <class K>
PyObject* setstate(PyObject* self, PyObject* state) {
  return guarded([&] {
    usable<K>(self);
    const char* method = Names<K>::setstate.c_str();
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 5) {
      raise_format(PyExc_ValueError, "%s expects the 5-tuple that __getstate__ returns", method);
    }
    int overflow = 0;  // a version beyond a long is as unsupported as any other
    const long version =
        PyLong_Check(PyTuple_GET_ITEM(state, 0)) ? PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(state, 0), &overflow) : -1;
    if (version != kStateVersion || overflow) {
      if (PyErr_Occurred()) fail();
      raise_format(PyExc_ValueError, "%s: unsupported state version %R", method, PyTuple_GET_ITEM(state, 0));
    }
    PyObject* name = PyTuple_GET_ITEM(state, 1);
    if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, K::kName) != 0) {
      raise_format(PyExc_ValueError, "%s: the state is of %R, not %s", method, name, K::kName);
    }
    PyObject* params = PyTuple_GET_ITEM(state, 2);
    if (!PyTuple_Check(params)) raise_format(PyExc_ValueError, "%s: the parameters must be a tuple", method);
    // __getstate__ saves every parameter: a default must not stand in for a saved value left out.
    if (PyTuple_GET_SIZE(params) != K::kParamCount) {
      raise_format(PyExc_ValueError, "%s: the state holds %zd parameters, %s has %d", method,
                   PyTuple_GET_SIZE(params), K::kName, K::kParamCount);
    }
    PyObject* symbols_obj = PyTuple_GET_ITEM(state, 3);
    Py_ssize_t symbols = 0;
    if (symbols_obj != Py_None) {
      const int64_t n = integer_parameter(symbols_obj, method, "symbols");
      if (n < 1 || n > (int64_t{1} << 40)) raise_format(PyExc_ValueError, "%s: symbols out of range", method);
      symbols = static_cast<Py_ssize_t>(n);
    }
    PyObject* bytes = PyTuple_GET_ITEM(state, 4);
    if (!PyBytes_Check(bytes)) raise_format(PyExc_ValueError, "%s: the saved bars must be bytes", method);

    // The bytes must hold as many states as there are symbols before a symbol's buffers exist.
    typename K::Params parsed(parse_params<K>(params, nullptr, nullptr));
    const SavedSize size = K::saved_size(parsed);
    const int64_t states = std::max<Py_ssize_t>(symbols, 1), given = PyBytes_GET_SIZE(bytes);
    if (given / states < size.least || (given - 1) / states >= size.most) {
      raise_format(PyExc_ValueError, "%s: %lld bytes of saved bars cannot hold %lld states of %lld to %lld bytes each",
                   method, static_cast<long long>(given), static_cast<long long>(states),
                   static_cast<long long>(size.least), static_cast<long long>(size.most));
    }

    // Everything is read into a new state first: a bad state leaves this stream as it was.
    auto fresh = std::make_unique<Impl<K>>(std::move(parsed), symbols);
    Reader r(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)), method);
    for (auto& s : fresh->states) {
      if constexpr (requires { s.load(fresh->params, r); }) {
        s.load(fresh->params, r);
      } else {
        s.load(r);
      }
    }
    if (!r.done()) Reader::corrupt();
    delete static_cast<Impl<K>*>(reinterpret_cast<StreamObject*>(self)->impl);
    reinterpret_cast<StreamObject*>(self)->impl = fresh.release();
    return Ref::borrow(Py_None);
  });
}

template <class K>
PyObject* repr(PyObject* self) {
  return guarded([&] {
    Impl<K>& im = impl_of<K>(self);
    // Answers instead of raising as usable() would, so a stream can be printed while another
    // thread extends it. The bar count is left out, as it may be changing.
    if (im.busy) return check(PyUnicode_FromFormat("<%s being extended>", K::kName));
    Ref parts = check(PyList_New(0));
    for (int k = 0; k < K::kParamCount; ++k) {
      Ref value = K::kParams[k].integer ? check(PyLong_FromLongLong(im.params.values.integer[k]))
                                        : check(PyFloat_FromDouble(im.params.values.real[k]));
      Ref part = check(PyUnicode_FromFormat("%s=%R", K::kParams[k].name, value.get()));
      check_status(PyList_Append(parts.get(), part.get()));
    }
    // With several symbols there is no single bar count to show, so their number stands in its
    // place.
    Ref tail = im.symbols ? check(PyUnicode_FromFormat("symbols=%zd", im.symbols))
                          : check(PyUnicode_FromFormat("bars=%lld", static_cast<long long>(im.states[0].bars)));
    check_status(PyList_Append(parts.get(), tail.get()));
    Ref separator = check(PyUnicode_FromString(", "));
    Ref joined = check(PyUnicode_Join(separator.get(), parts.get()));
    return check(PyUnicode_FromFormat("%s(%U)", K::kName, joined.get()));
  });
}

// Goes through usable() because an extend over many symbols can advance the counts in place.
template <class K>
PyObject* get_bars(PyObject* self, void*) {
  return guarded([&] {
    Impl<K>& im = usable<K>(self);
    if (!im.symbols) return check(PyLong_FromLongLong(im.states[0].bars));
    const npy_intp n = im.symbols;
    Ref array = new_array(1, &n, NPY_INT64);
    auto* data = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (npy_intp s = 0; s < n; ++s) data[s] = im.states[static_cast<size_t>(s)].bars;
    return array;
  });
}

// Needs no guarded(): nothing here throws, and a null from the C API already has its error set. It
// also works during an extend, which leaves `symbols` alone.
template <class K>
PyObject* get_symbols(PyObject* self, void*) {
  Impl<K>& im = impl_of<K>(self);
  if (!im.symbols) Py_RETURN_NONE;
  return PyLong_FromSsize_t(im.symbols);
}

template <class K>
PyObject* get_param(PyObject* self, void* closure) {
  Impl<K>& im = impl_of<K>(self);
  // make_type stored the parameter's index in the closure pointer, so one getter serves all
  // parameters of a type.
  const auto k = reinterpret_cast<intptr_t>(closure);
  if (K::kParams[k].integer) return PyLong_FromLongLong(im.params.values.integer[k]);
  return PyFloat_FromDouble(im.params.values.real[k]);
}

// The step through void (*)() keeps compilers from warning about the changed signature. CPython
// calls the function according to its METH_ flags, so those must match its real parameters.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The memo argument is ignored: copy() already yields an independent state.
template <class K>
PyObject* deepcopy(PyObject* self, PyObject*) {
  return copy<K>(self, nullptr, 0);
}

// Set by corvane_tools.stream for nan="skip": update and peek stay native.
template <class K>
PyObject* set_skip_missing(PyObject* self, PyObject* on) {
  return guarded([&] {
    const int flag = PyObject_IsTrue(on);
    if (flag < 0) fail();
    usable<K>(self).skip_missing = flag != 0;
    return Ref::borrow(Py_None);
  });
}

template <class K>
PyTypeObject* make_type(PyObject* module, const char* doc) {
  static PyMethodDef methods[] = {
      {"update", as_cfunction(tick<K, true>), METH_FASTCALL | METH_KEYWORDS, Names<K>::update_doc.c_str()},
      {"peek", as_cfunction(tick<K, false>), METH_FASTCALL | METH_KEYWORDS, Names<K>::peek_doc.c_str()},
      {"extend", as_cfunction(extend<K>), METH_FASTCALL | METH_KEYWORDS, Names<K>::extend_doc.c_str()},
      {"copy", as_cfunction(copy<K>), METH_FASTCALL, "An independent copy of the stream and its state."},
      {"__copy__", as_cfunction(copy<K>), METH_FASTCALL, nullptr},
      {"__deepcopy__", as_cfunction(deepcopy<K>), METH_O, nullptr},
      {"__reduce__", as_cfunction(reduce<K>), METH_FASTCALL, nullptr},
      {"__getstate__", as_cfunction(getstate<K>), METH_FASTCALL, "The stream's state, versioned."},
      {"__setstate__", as_cfunction(setstate<K>), METH_O, "Replace the state with one from __getstate__."},
      {"_skip_missing", as_cfunction(set_skip_missing<K>), METH_O,
       "update/peek: give a bar with a NaN input NaN (0 for flags) and do not step it."},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[K::kParamCount + 3] = {};
  getset[0] = {"bars", get_bars<K>, nullptr, "Bars committed (for symbols=N: an array, per symbol).", nullptr};
  getset[1] = {"symbols", get_symbols<K>, nullptr, "None for one series, else the number of symbols.", nullptr};
  for (int k = 0; k < K::kParamCount; ++k) {
    getset[k + 2] = {K::kParams[k].name, get_param<K>, nullptr, nullptr,
                     reinterpret_cast<void*>(static_cast<intptr_t>(k))};
  }
  static const std::string name = std::string("corvane_tools.stream.") + K::kName;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(tp_new<K>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc<K>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr<K>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  unsigned long flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  PyType_Spec spec = {name.c_str(), static_cast<int>(sizeof(StreamObject)), 0, static_cast<unsigned int>(flags),
                      slots};
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
  if (!type) fail();
  TypeSlot<K>::type = reinterpret_cast<PyTypeObject*>(type);
  Py_INCREF(type);  // one reference for TypeSlot, one given to the module
  check_status(PyModule_AddObject(module, K::kName, type));
  return TypeSlot<K>::type;
}

// The parameters of the module function, as its signature has them.
const char kEwmaDoc[] = "Ewma(alpha, *, symbols=None)\n--\n\nIncremental corvane.ewma (float32 bars).";
const char kEma2Doc[] = "Ema2(length, *, symbols=None)\n--\n\nIncremental corvane.ema2 (float32 bars).";
const char kTema3Doc[] = "Tema3(length, *, symbols=None)\n--\n\nIncremental corvane.tema3 (float32 bars).";
const char kEmaDoc[] =
    "Ema(period, *, symbols=None)\n--\n\nIncremental corvane.ema (float64 bars); no value until a window is full.";
const char kRangeSizeDoc[] = "RangeSize(range_period, range_multiplier, *, symbols=None)\n--\n\n"
                             "Incremental corvane.range_size (float64 bars).";
const char kRangeFilterDoc[] = "RangeFilter(*, symbols=None)\n--\n\nIncremental corvane.range_filter: bars of x and r.";
const char kSarvintoSwingDoc[] = "SarvintoSwing(swing_period, swing_multiplier, *, symbols=None)\n--\n\n"
                                 "Incremental corvane.sarvinto_swing (float64 bars).";
const char kHalfTrendDoc[] = "HalfTrend(amplitude=2, channel_deviation=2.0, *, symbols=None)\n--\n\n"
                             "Incremental corvane.halftrend: bars of high, low, close and tr (float32).";

// The order must agree with to_python(const HalfTrendOut&), which fills by position, and the names
// with kHalfTrendKeys.
PyStructSequence_Field halftrend_bar_fields[] = {
    {"halftrend", "the trend line"},
    {"atrHigh", "upper channel line"},
    {"atrLow", "lower channel line"},
    {"arrowUp", "up-arrow level, 0 except at switches up"},
    {"arrowDown", "down-arrow level, 0 except at switches down"},
    {"buy", "1 at a switch up, else 0"},
    {"sell", "1 at a switch down, else 0"},
    {nullptr, nullptr},
};
PyStructSequence_Desc halftrend_bar_desc = {"corvane_tools.stream.HalfTrendBar",
                                            "One bar of HalfTrend, named as corvane.halftrend's dict.",
                                            halftrend_bar_fields, 7};

void add_all(PyObject* module) {
  captured().scalar_nan_wins = numpy_keeps_scalar_nan();

  halftrend_bar_type = PyStructSequence_NewType(&halftrend_bar_desc);
  if (!halftrend_bar_type) fail();
  Py_INCREF(halftrend_bar_type);
  check_status(PyModule_AddObject(module, "HalfTrendBar", reinterpret_cast<PyObject*>(halftrend_bar_type)));
  for (int k = 0; k < 7; ++k) {
    halftrend_keys[k] = PyUnicode_InternFromString(kHalfTrendKeys[k]);
    if (!halftrend_keys[k]) fail();
  }

  make_type<EwmaK>(module, kEwmaDoc);
  make_type<Ema2K>(module, kEma2Doc);
  make_type<Tema3K>(module, kTema3Doc);
  make_type<EmaK>(module, kEmaDoc);
  make_type<RangeSizeK>(module, kRangeSizeDoc);
  make_type<RangeFilterK>(module, kRangeFilterDoc);
  make_type<SarvintoSwingK>(module, kSarvintoSwingDoc);
  make_type<HalfTrendK>(module, kHalfTrendDoc);
  Kernels::each([&]<class Kn>() {
    if constexpr (Kn::kOutputs.size() > 1) KernelBar<Kn>::add(module);
    make_type<KernelStream<Kn>>(module, KernelStream<Kn>::doc().c_str());
  });
}

}  // namespace
}  // namespace stream

// The border between exceptions and the C convention: exec_engine needs -1 with an error set, and
// since the function is noexcept, an exception that escaped would end the process.
int add_stream(PyObject* module) noexcept {
  try {
    stream::add_all(module);
    return 0;
  } catch (...) {
    translate_current_exception();
    return -1;
  }
}

}  // namespace corvane::engine
