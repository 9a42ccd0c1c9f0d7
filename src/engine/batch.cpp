// Batch functions: many series per call, SIMD across series, threads across blocks of series.
//
// Each entry takes its input and output series already made by corvane_tools.batch (which checks the
// arguments and shapes for the user), opens them as row sets while holding the interpreter lock,
// then releases it and runs the kernels over units of series on the threads. Nothing but the rows'
// memory is touched without the lock.
#include "engine/batch_common.hpp"
#include "kernels/ewma.hpp"
#include "kernels/fp.hpp"
#include "kernels/halftrend.hpp"
#include "kernels/lanes.hpp"
#include "kernels/range_filter.hpp"
#include "kernels/sliding_extremes.hpp"
#include "kernels/window_dot.hpp"

#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#if NPY_ABI_VERSION < 0x02000000
#define PyDataType_GetArrFuncs(descr) ((descr)->f)
#endif

namespace corvane::engine {
namespace batch {

namespace k = corvane::kernels;

// ---------------------------------------------------------------------------------------------
// Row sets, units, threads, dispatch.

namespace {

bool same_type(PyArrayObject* a, int type_num, int& itemsize) {
  PyArray_Descr* d = PyArray_DESCR(a);
  if (!PyArray_ISNBO(d->byteorder)) return false;
  const int t = PyArray_TYPE(a);
  if (type_num >= 0) {
    itemsize = static_cast<int>(PyArray_ITEMSIZE(a));
    return t == type_num;
  }
  const bool integer = PyTypeNum_ISSIGNED(t) && (PyArray_ITEMSIZE(a) == 4 || PyArray_ITEMSIZE(a) == 8);
  itemsize = static_cast<int>(PyArray_ITEMSIZE(a));
  return integer;
}

}  // namespace

Rows::Rows(PyObject* object, int type_num, bool writable, const char* name) {
  auto check_array = [&](PyObject* item, int dims) -> PyArrayObject* {
    if (!PyArray_Check(item)) raise_format(PyExc_TypeError, "%s: expected numpy arrays", name);
    auto* a = reinterpret_cast<PyArrayObject*>(item);
    if (PyArray_NDIM(a) != dims) raise_format(PyExc_ValueError, "%s: expected %d-dimensional arrays", name, dims);
    int size = 0;
    if (!same_type(a, type_num, size)) raise_format(PyExc_TypeError, "%s: wrong dtype", name);
    if (itemsize_ != 0 && size != itemsize_) raise_format(PyExc_TypeError, "%s: mixed dtypes", name);
    itemsize_ = size;
    if (writable && !PyArray_ISWRITEABLE(a)) raise_format(PyExc_ValueError, "%s: not writable", name);
    return a;
  };
  if (PyArray_Check(object)) {
    PyArrayObject* a = check_array(object, 2);
    source_ = Ref::borrow(object);
    two_dimensional_ = true;
    const npy_intp count = PyArray_DIM(a, 0);
    rows_.reserve(static_cast<size_t>(count));
    for (npy_intp s = 0; s < count; ++s) {
      rows_.push_back({PyArray_BYTES(a) + s * PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1), PyArray_DIM(a, 1)});
    }
    return;
  }
  if (!PyList_Check(object) && !PyTuple_Check(object)) raise_format(PyExc_TypeError, "%s: expected an array or a list", name);
  // Each array is held below, so later changes to the list do not reach the rows.
  Ref sequence = check(PySequence_Fast(object, name));
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
  items_.reserve(static_cast<size_t>(count));
  rows_.reserve(static_cast<size_t>(count));
  for (Py_ssize_t s = 0; s < count; ++s) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), s);
    PyArrayObject* a = check_array(item, 1);
    items_.push_back(Ref::borrow(item));
    rows_.push_back({PyArray_BYTES(a), PyArray_STRIDE(a, 0), PyArray_DIM(a, 0)});
  }
}

Ref Rows::row_object(size_t i) const {
  if (two_dimensional_) return check(PySequence_GetItem(source_.get(), static_cast<Py_ssize_t>(i)));
  return Ref::borrow(items_[i].get());
}

void require_matching(const Rows& rows, const Rows& like, int64_t extra, const char* name, bool at_least) {
  if (rows.size() != like.size()) raise_format(PyExc_ValueError, "%s: %zu series, expected %zu", name, rows.size(), like.size());
  for (size_t s = 0; s < rows.size(); ++s) {
    const int64_t want = like[s].length + extra;
    const bool ok = at_least ? rows[s].length >= want : rows[s].length == want;
    if (!ok) {
      raise_format(PyExc_ValueError, "%s: series %zu has %lld elements, expected %lld", name, s,
                   static_cast<long long>(rows[s].length), static_cast<long long>(want));
    }
  }
}

Plan plan_units(const Rows& rows, uint32_t lanes) {
  Plan plan;
  const size_t n = rows.size();
  if (n > UINT32_MAX) raise(PyExc_ValueError, "too many series");
  plan.order.resize(n);
  for (size_t i = 0; i < n; ++i) plan.order[i] = static_cast<uint32_t>(i);
  std::stable_sort(plan.order.begin(), plan.order.end(),
                   [&](uint32_t a, uint32_t b) { return rows[a].length > rows[b].length; });
  size_t i = 0;
  while (i < n) {
    size_t run = i + 1;
    while (run < n && rows[plan.order[run]].length == rows[plan.order[i]].length) ++run;
    for (; i + lanes <= run; i += lanes) plan.units.push_back({static_cast<uint32_t>(i), lanes});
    for (; i < run; ++i) plan.units.push_back({static_cast<uint32_t>(i), 1});
  }
  return plan;
}

// The pool: threads started on first need and kept, as starting seven threads costs about a quarter
// of a millisecond here, a fifth of a whole 8-thread ewma over 2000 x 2500. They wait on a condition
// variable between calls. One call uses the pool at a time; a concurrent call starts its own threads.
namespace {

class Pool {
 public:
  Pool() noexcept : owner_(getpid()) {}
  pid_t owner() const noexcept { return owner_; }

  bool run(unsigned helpers, void (*work)(void*) noexcept, void* context) noexcept {
    std::unique_lock<std::mutex> call(busy_, std::try_to_lock);
    if (!call.owns_lock()) return false;
    std::unique_lock<std::mutex> hold(lock_);
    while (started_ < helpers) {
      try {
        std::thread(&Pool::serve, this, started_, generation_).detach();  // to wait for the next call
      } catch (...) {
        break;
      }
      ++started_;
    }
    if (started_ == 0) return false;
    work_ = work;
    context_ = context;
    wanted_ = std::min(helpers, started_);
    running_ = wanted_;
    ++generation_;
    hold.unlock();
    wake_.notify_all();
    work(context);
    hold.lock();
    done_.wait(hold, [&] { return running_ == 0; });
    return true;
  }

 private:
  void serve(unsigned index, uint64_t seen) noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return generation_ != seen; });
      seen = generation_;
      if (index >= wanted_) continue;
      void (*work)(void*) noexcept = work_;
      void* context = context_;
      hold.unlock();
      work(context);
      hold.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  const pid_t owner_;
  std::mutex busy_;  // held for a whole call
  std::mutex lock_;  // guards the fields below
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;
  unsigned started_ = 0, wanted_ = 0, running_ = 0;
  void (*work_)(void*) noexcept = nullptr;
  void* context_ = nullptr;
};

// Never destroyed: its threads wait until the process ends. A forked child has none of them and
// makes its own pool (the parent's is left as it was, possibly with its locks held).
std::atomic<Pool*> the_pool{nullptr};

Pool* pool() noexcept {
  Pool* p = the_pool.load(std::memory_order_acquire);
  const pid_t self = getpid();
  while (p == nullptr || p->owner() != self) {
    Pool* fresh = new (std::nothrow) Pool();
    if (fresh == nullptr) return nullptr;
    if (the_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;  // another thread got there first; p is now its pool
  }
  return p;
}

}  // namespace

bool pool_run(unsigned helpers, void (*work)(void*) noexcept, void* context) noexcept {
  Pool* p = pool();
  return p != nullptr && p->run(helpers, work, context);
}

namespace {
bool simd_allowed = true;

bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}
}  // namespace

bool use_avx2() noexcept { return simd_allowed && cpu_has_avx2(); }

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

unsigned thread_count(long threads) {
  if (threads < 1) raise(PyExc_ValueError, "threads must be at least 1");
  return threads > 1024 ? 1024u : static_cast<unsigned>(threads);
}

// ---------------------------------------------------------------------------------------------
// SIMD lanes. A group of kLanes equally long series is read in blocks of bars into a bars-major
// buffer, so that each step is one fixed-count loop over the lanes, which the compiler vectorises.
// Each lane does exactly the scalar kernel's operations (kernels/lanes.hpp).

namespace {

constexpr uint32_t kLanes = 16;
constexpr int64_t kBlock = 64;

#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_AVX2 __attribute__((target("avx2"), flatten))
#define CORVANE_HAS_AVX2_PATH 1
#else
#define CORVANE_HAS_AVX2_PATH 0
#endif
#define CORVANE_BASELINE __attribute__((flatten))

// Tiles of V series x V bars move between the series' rows and the bars-major buffer by SIMD
// transposes: bits only, no arithmetic. src[i] points at V floats; column j goes to dst[j].
#if CORVANE_HAS_AVX2_PATH
__attribute__((target("avx2"))) inline void transpose8(const float* const* src, float* const* dst) {
  const __m256 r0 = _mm256_loadu_ps(src[0]), r1 = _mm256_loadu_ps(src[1]), r2 = _mm256_loadu_ps(src[2]),
               r3 = _mm256_loadu_ps(src[3]), r4 = _mm256_loadu_ps(src[4]), r5 = _mm256_loadu_ps(src[5]),
               r6 = _mm256_loadu_ps(src[6]), r7 = _mm256_loadu_ps(src[7]);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
               t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
               t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE),
               s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE),
               s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE),
               s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(dst[0], _mm256_permute2f128_ps(s0, s4, 0x20));
  _mm256_storeu_ps(dst[1], _mm256_permute2f128_ps(s1, s5, 0x20));
  _mm256_storeu_ps(dst[2], _mm256_permute2f128_ps(s2, s6, 0x20));
  _mm256_storeu_ps(dst[3], _mm256_permute2f128_ps(s3, s7, 0x20));
  _mm256_storeu_ps(dst[4], _mm256_permute2f128_ps(s0, s4, 0x31));
  _mm256_storeu_ps(dst[5], _mm256_permute2f128_ps(s1, s5, 0x31));
  _mm256_storeu_ps(dst[6], _mm256_permute2f128_ps(s2, s6, 0x31));
  _mm256_storeu_ps(dst[7], _mm256_permute2f128_ps(s3, s7, 0x31));
}
inline void transpose4(const float* const* src, float* const* dst) {
  __m128 r0 = _mm_loadu_ps(src[0]), r1 = _mm_loadu_ps(src[1]), r2 = _mm_loadu_ps(src[2]), r3 = _mm_loadu_ps(src[3]);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst[0], r0);
  _mm_storeu_ps(dst[1], r1);
  _mm_storeu_ps(dst[2], r2);
  _mm_storeu_ps(dst[3], r3);
}
#endif

template <bool Avx2>
inline void transpose(const float* const* src, float* const* dst) {
#if CORVANE_HAS_AVX2_PATH
  if constexpr (Avx2) {
    transpose8(src, dst);
  } else {
    transpose4(src, dst);
  }
#else
  constexpr int v = Avx2 ? 8 : 4;
  for (int i = 0; i < v; ++i)
    for (int j = 0; j < v; ++j) dst[j][i] = src[i][j];
#endif
}

bool contiguous(const Row* const* rows) noexcept {
  for (uint32_t l = 0; l < kLanes; ++l) {
    if (rows[l]->stride != static_cast<int64_t>(sizeof(float))) return false;
  }
  return true;
}

// On the bits (an integer maximum vectorises; a float comparison may trap, so the compiler keeps it
// scalar).
inline bool any_nan(const float* x, const float* y, int64_t bars) noexcept {
  uint32_t largest = 0;
  for (int64_t i = 0; i < bars * kLanes; ++i) {
    const uint32_t a = std::bit_cast<uint32_t>(x[i]) & 0x7FFFFFFFu, b = std::bit_cast<uint32_t>(y[i]) & 0x7FFFFFFFu;
    largest = std::max(largest, std::max(a, b));
  }
  return largest > 0x7F800000u;
}

// Runs `lanes` (first(x, y) at bar 0, next(x, y) at each later bar) over kLanes float32 series.
template <bool Avx2, class Lanes>
inline void run_lanes(const Row* const* in, const Row* const* out, int64_t length, Lanes& lanes) {
  constexpr int64_t v = Avx2 ? 8 : 4;
  alignas(64) float x[kBlock][kLanes];
  alignas(64) float y[kBlock][kLanes];
  const bool tiles = contiguous(in) && contiguous(out);
  for (int64_t t0 = 0; t0 < length; t0 += kBlock) {
    const int64_t tn = std::min(kBlock, length - t0);
    const int64_t tiled = tiles ? tn - tn % v : 0;
    for (uint32_t g = 0; g < kLanes; g += v) {
      for (int64_t t = 0; t < tiled; t += v) {
        const float* src[v];
        float* dst[v];
        for (int64_t i = 0; i < v; ++i) {
          src[i] = reinterpret_cast<const float*>(in[g + i]->data) + t0 + t;
          dst[i] = &x[t + i][g];
        }
        transpose<Avx2>(src, dst);
      }
    }
    for (uint32_t l = 0; l < kLanes; ++l) {
      const Row& r = *in[l];
      const char* p = r.data + t0 * r.stride;
      for (int64_t t = tiled; t < tn; ++t) std::memcpy(&x[t][l], p + t * r.stride, sizeof(float));
    }
    int64_t t = 0;
    if (t0 == 0) {
      lanes.first(x[0], y[0]);
      t = 1;
    }
    // While no operand is NaN, the NaN rules cannot show: the plain operations give the same bits
    // in either operand order, and a NaN the arithmetic makes is the default NaN. So a block runs
    // plainly first and again by the rules only if a NaN entered or came out of it (every NaN
    // reaches the outputs).
    const Lanes saved = lanes;
    const int64_t t_start = t;
    for (; t < tn; ++t) lanes.template next<false>(x[t], y[t]);
    if (any_nan(x[0], y[0], tn)) {
      lanes = saved;
      for (t = t_start; t < tn; ++t) lanes.template next<true>(x[t], y[t]);
    }
    for (uint32_t g = 0; g < kLanes; g += v) {
      for (int64_t t1 = 0; t1 < tiled; t1 += v) {
        const float* src[v];
        float* dst[v];
        for (int64_t i = 0; i < v; ++i) {
          src[i] = &y[t1 + i][g];
          dst[i] = reinterpret_cast<float*>(out[g + i]->data) + t0 + t1;
        }
        transpose<Avx2>(src, dst);
      }
    }
    for (uint32_t l = 0; l < kLanes; ++l) {
      const Row& r = *out[l];
      char* p = r.data + t0 * r.stride;
      for (int64_t t1 = tiled; t1 < tn; ++t1) std::memcpy(p + t1 * r.stride, &y[t1][l], sizeof(float));
    }
  }
}

// The state is kept widened to double: it is a float32 value, so the widening is exact and changes
// no bit of a result, but the chain from one bar to the next no longer goes through the lane
// shuffles of float registers. The rules path narrows it back, exactly, for the shared step (a NaN
// comes back quieted, which the step's own widening does anyway). tema3 measured no faster so.
struct EwmaLanes {
  double keep, alpha;
  double previous[kLanes];
  void first(const float* x, float* y) noexcept {
    for (uint32_t l = 0; l < kLanes; ++l) {
      previous[l] = static_cast<double>(x[l]);
      y[l] = x[l];  // bits as they are
    }
  }
  template <bool Rules>
  void next(const float* x, float* y) noexcept {
    for (uint32_t l = 0; l < kLanes; ++l) {
      float value;
      if constexpr (Rules) {
        value = k::lanes::ewma_step(static_cast<float>(previous[l]), x[l], keep, alpha);
      } else {
        value = static_cast<float>(previous[l] * keep + static_cast<double>(x[l]) * alpha);
      }
      previous[l] = static_cast<double>(value);
      y[l] = value;
    }
  }
};

struct Tema3Lanes {
  double keep, alpha;
  float e1[kLanes], e2[kLanes], e3[kLanes];
  void first(const float* x, float* y) noexcept {
    for (uint32_t l = 0; l < kLanes; ++l) {
      e1[l] = x[l];
      e2[l] = x[l];
      e3[l] = x[l];
      y[l] = k::lanes::tema3_combine(e1[l], e2[l], e3[l]);
    }
  }
  template <bool Rules>
  void next(const float* x, float* y) noexcept {
    for (uint32_t l = 0; l < kLanes; ++l) {
      if constexpr (Rules) {
        e1[l] = k::lanes::ewma_step(e1[l], x[l], keep, alpha);
        e2[l] = k::lanes::ewma_step(e2[l], e1[l], keep, alpha);
        e3[l] = k::lanes::ewma_step(e3[l], e2[l], keep, alpha);
        y[l] = k::lanes::tema3_combine(e1[l], e2[l], e3[l]);
      } else {
        e1[l] = plain_step(e1[l], x[l]);
        e2[l] = plain_step(e2[l], e1[l]);
        e3[l] = plain_step(e3[l], e2[l]);
        y[l] = 3.0f * (e1[l] - e2[l]) + e3[l];
      }
    }
  }
  float plain_step(float previous, float value) const noexcept {
    return static_cast<float>(static_cast<double>(previous) * keep + static_cast<double>(value) * alpha);
  }
};

template <class Lanes, bool Avx2>
inline void lanes_body(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  Lanes lanes;
  lanes.alpha = alpha;
  lanes.keep = 1.0 - alpha;
  run_lanes<Avx2>(in, out, length, lanes);
}

CORVANE_BASELINE void ewma_lanes_base(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  lanes_body<EwmaLanes, false>(in, out, length, alpha);
}
CORVANE_BASELINE void tema3_lanes_base(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  lanes_body<Tema3Lanes, false>(in, out, length, alpha);
}
#if CORVANE_HAS_AVX2_PATH
CORVANE_AVX2 void ewma_lanes_avx2(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  lanes_body<EwmaLanes, true>(in, out, length, alpha);
}
CORVANE_AVX2 void tema3_lanes_avx2(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
  lanes_body<Tema3Lanes, true>(in, out, length, alpha);
}
#endif

void ewma_lanes(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
#if CORVANE_HAS_AVX2_PATH
  if (use_avx2()) return ewma_lanes_avx2(in, out, length, alpha);
#endif
  ewma_lanes_base(in, out, length, alpha);
}
void tema3_lanes(const Row* const* in, const Row* const* out, int64_t length, double alpha) {
#if CORVANE_HAS_AVX2_PATH
  if (use_avx2()) return tema3_lanes_avx2(in, out, length, alpha);
#endif
  tema3_lanes_base(in, out, length, alpha);
}

// ---------------------------------------------------------------------------------------------
// One series at a time, on the kernels themselves.

void ewma_row(const Row in, const Row out, double alpha) noexcept {
  const k::Ewma ewma(alpha);
  k::EwmaState state;
  for (int64_t i = 0; i < in.length; ++i) store(out, i, ewma.step(state, load<float>(in, i)));
}

void tema3_row(const Row in, const Row out, double length) noexcept {
  const k::Tema3 tema3(length);
  k::Tema3State state;
  for (int64_t i = 0; i < in.length; ++i) store(out, i, tema3.step(state, load<float>(in, i)));
}

// tema3 of a series whose combination NumPy decides between two NaNs position by position, as the
// module leaves it to NumPy (see kernels::tema3_combine_as).
void tema3_row_as(const Row in, const Row out, const k::Tema3& tema3, const std::vector<bool>& subtract_keeps_first,
                  const std::vector<bool>& add_keeps_first) noexcept {
  k::Tema3State state;
  for (int64_t i = 0; i < in.length; ++i) {
    const k::Tema3::Passes e = tema3.passes(state, load<float>(in, i));
    const size_t at = static_cast<size_t>(i);
    store(out, i, k::tema3_combine_as(e.e1, e.e2, e.e3, subtract_keeps_first[at], add_keeps_first[at]));
  }
}

// The rows of one unit, in lane order.
struct UnitRows {
  const Row* in[kLanes];
  const Row* out[kLanes];
};

UnitRows unit_rows(const Plan& plan, const Unit& unit, const Rows& in, const Rows& out) {
  UnitRows rows{};
  for (uint32_t l = 0; l < unit.count; ++l) {
    const uint32_t s = plan.order[unit.first + l];
    rows.in[l] = &in[s];
    rows.out[l] = &out[s];
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// The equal-weight windows: np.dot(x[i:i + p], w) as NumPy computes it for float64 vectors.

using DotFunc = void(void*, npy_intp, void*, npy_intp, void*, npy_intp, void*);
DotFunc* numpy_dot = nullptr;  // the double dtype's dot function, plain C

// Writes the len(x) - p + 1 window means of x (read through its stride) into out(i, value): the
// shared window-dot kernel, which gives np.dot's bits (a replica of the BLAS's order where it is
// verified, the dot function per window otherwise). `buffer` is scratch for the results.
template <class Out>
void dot_windows(const char* x, int64_t x_stride, int64_t n, const double* w, int64_t p, Out&& out,
                 std::vector<double>& buffer) {
  const int64_t count = n - p + 1;
  if (count <= 0) return;
  buffer.resize(static_cast<size_t>(count));
  k::window_dots(reinterpret_cast<k::DotFunction>(numpy_dot), x, static_cast<std::intptr_t>(x_stride),
                 reinterpret_cast<const char*>(w), sizeof(double), static_cast<std::intptr_t>(p),
                 static_cast<std::intptr_t>(count), buffer.data());
  // Read through a local pointer: `buffer` is thread-local, and a store through `out` could otherwise
  // make the compiler look it up again for every element.
  const double* values = buffer.data();
  for (int64_t i = 0; i < count; ++i) out(i, values[i]);
}

// A weights vector handed in by the Python layer (np.ones(p) / p), read as contiguous doubles.
struct Weights {
  Ref object;
  const double* data = nullptr;
  int64_t length = 0;
  explicit Weights(PyObject* w) {
    if (!PyArray_Check(w)) raise(PyExc_TypeError, "weights: expected an array");
    auto* a = reinterpret_cast<PyArrayObject*>(w);
    if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_IS_C_CONTIGUOUS(a) ||
        !PyArray_ISALIGNED(a) || !PyArray_ISNBO(PyArray_DESCR(a)->byteorder)) {
      raise(PyExc_TypeError, "weights: expected a contiguous float64 vector");
    }
    object = Ref::borrow(w);
    data = static_cast<const double*>(PyArray_DATA(a));
    length = PyArray_DIM(a, 0);
  }
};

thread_local std::vector<double> scratch_window, scratch_a, scratch_b, scratch_c;

// range_size of one series into `out` (n elements), with the two weight vectors of its smoothings.
void range_size_row(const Row in, const Row out, const Weights& w1, const Weights& w2, double multiplier) {
  const int64_t n = in.length;
  const int64_t p = w1.length;
  std::vector<double>& diff = scratch_a;
  std::vector<double>& first = scratch_b;
  diff.resize(static_cast<size_t>(n));
  // Local pointers to the thread-local scratch, as in dot_windows.
  double* const differences = diff.data();
  if (n >= 1) differences[0] = 0.0;
  double previous = n >= 1 ? load<double>(in, 0) : 0.0;
  for (int64_t i = 1; i < n; ++i) {
    const double value = load<double>(in, i);
    differences[i] = k::range_difference(value, previous);
    previous = value;
  }
  const int64_t first_count = n - p + 1;
  first.resize(static_cast<size_t>(std::max<int64_t>(first_count, 0)));
  double* const smoothed = first.data();
  dot_windows(reinterpret_cast<const char*>(differences), sizeof(double), n, w1.data, p,
              [&](int64_t i, double v) { smoothed[i] = v; }, scratch_window);
  const int64_t second_count = first_count - w2.length + 1;
  const int64_t pad = n - second_count;
  const double nan = std::numeric_limits<double>::quiet_NaN();  // np.nan's bits
  for (int64_t i = 0; i < pad; ++i) store(out, i, nan);
  dot_windows(reinterpret_cast<const char*>(first.data()), sizeof(double), first_count, w2.data, w2.length,
              [&](int64_t i, double v) { store(out, pad + i, k::lanes::mul(v, multiplier)); }, scratch_window);
}

void range_filter_row(const Row x, const Row r, const Row hi, const Row lo, const Row filt) noexcept {
  k::RangeFilterState state;
  for (int64_t i = 0; i < x.length; ++i) {
    const k::RangeRow row = k::range_filter_step(state, load<double>(x, i), i == 0 ? 0.0 : load<double>(r, i));
    store(hi, i, row.high_band);
    store(lo, i, row.low_band);
    store(filt, i, row.filter);
  }
}

// The range filter over one unit, series by series: its step is a short chain of compares and
// selects, which runs faster alone than through lanes (measured). `range_of(l, s)` gives the range
// row of the unit's series l (series s).
template <class RangeOf>
void range_filter_unit(const Plan& plan, const Unit& unit, const Rows& x, const Rows& hi, const Rows& lo,
                       const Rows& filt, RangeOf&& range_of) {
  for (uint32_t l = 0; l < unit.count; ++l) {
    const uint32_t s = plan.order[unit.first + l];
    range_filter_row(x[s], range_of(l, s), hi[s], lo[s], filt[s]);
  }
}

// ---------------------------------------------------------------------------------------------
// halftrend.

PyObject* numpy_max = nullptr;  // NumPy's own reductions, from the numpy module at import
PyObject* numpy_min = nullptr;

struct HalftrendSets {
  Rows high, low, close, tr;
  Rows line, atr_high, atr_low, arrow_up, arrow_down, buy, sell;
  const Rows* dev;  // channel_deviation * atr2 as NumPy made it, or null: computed here
};

void store_flag(const Row& r, int itemsize, int64_t i, bool value) noexcept {
  if (itemsize == 8) {
    store<int64_t>(r, i, value ? 1 : 0);
  } else {
    store<int32_t>(r, i, value ? 1 : 0);
  }
}

// The extreme of a short window by a direct scan; exact under the same rule as SlidingExtreme (no
// NaN in the window, a nonzero extreme: equal nonzero floats have equal bits).
// Width is the window's bar count when it is known at compile time (a full window), else 0.
template <bool Max, int Width>
inline bool scan_extreme(const Row& r, int64_t start, int64_t stop, float& out) noexcept {
  float m = load<float>(r, stop - 1);
  bool nan = std::isnan(m);
  auto take = [&](int64_t j) {
    const float v = load<float>(r, j);
    nan |= std::isnan(v);
    m = Max ? (v > m ? v : m) : (v < m ? v : m);
  };
  if constexpr (Width > 0) {
    for (int j = 0; j < Width - 1; ++j) take(start + j);
  } else {
    for (int64_t j = start; j < stop - 1; ++j) take(j);
  }
  out = m;
  return !nan && m != 0.0f;
}

// Windows of up to 8 bars are scanned (the count fixed at compile time), longer ones queued.

// One series' bars, with highma and lowma already smoothed (read through their own strides). A
// window whose extreme is not exactly known asks `inexact(max?, start, stop, value)`; when that
// returns false the series is abandoned (false).
template <int Scan, class Inexact>
bool halftrend_row(const HalftrendSets& sets, size_t s, const Row& highma_row, const Row& lowma_row, int32_t amplitude,
                   float channel_deviation, Inexact&& inexact) {
  // Copies, not references: a store through a row's char* could alias the row sets, and the
  // compiler would reload every row after every store.
  const Row high = sets.high[s], low = sets.low[s], close = sets.close[s], tr = sets.tr[s];
  const Row line = sets.line[s], atr_high = sets.atr_high[s], atr_low = sets.atr_low[s];
  const Row arrow_up = sets.arrow_up[s], arrow_down = sets.arrow_down[s], buy = sets.buy[s], sell = sets.sell[s];
  const Row highma = highma_row, lowma = lowma_row;
  const bool given_dev = sets.dev != nullptr;
  const Row dev = given_dev ? (*sets.dev)[s] : Row{};
  const int64_t n = high.length;
  const int flag_size = sets.buy.itemsize();
  k::SlidingExtreme<true> highest(Scan > 0 ? 0 : amplitude);
  k::SlidingExtreme<false> lowest(Scan > 0 ? 0 : amplitude);
  k::HalfTrendState state;
  for (int64_t i = 0; i < n; ++i) {
    const float h = load<float>(high, i), lo_value = load<float>(low, i), t = load<float>(tr, i);
    const bool growing = i < amplitude;
    const int64_t start = growing ? 0 : i + 1 - amplitude;
    float high_price = 0.0f, low_price = 0.0f;
    bool high_exact, low_exact;
    if constexpr (Scan > 0) {
      if (growing) {
        high_exact = scan_extreme<true, 0>(high, start, i + 1, high_price);
        low_exact = scan_extreme<false, 0>(low, start, i + 1, low_price);
      } else {
        high_exact = scan_extreme<true, Scan>(high, start, i + 1, high_price);
        low_exact = scan_extreme<false, Scan>(low, start, i + 1, low_price);
      }
    } else {
      highest.push(i, h);
      highest.expire(start);
      lowest.push(i, lo_value);
      lowest.expire(start);
      high_exact = highest.exact(high_price);
      low_exact = lowest.exact(low_price);
    }
    if (!high_exact && !inexact(true, growing ? -1 : start, i + 1, high_price)) return false;
    if (!low_exact && !inexact(false, growing ? -1 : start, i + 1, low_price)) return false;
    const float atr2 = k::halftrend_atr2(t);
    const k::HalfTrendBar bar{h,
                              lo_value,
                              load<float>(close, i),
                              atr2,
                              given_dev ? load<float>(dev, i) : k::halftrend_dev(channel_deviation, atr2),
                              load<float>(highma, i),
                              load<float>(lowma, i),
                              high_price,
                              low_price};
    const k::HalfTrendOut o = k::halftrend_step(state, bar, t);
    store(line, i, o.line);
    store(atr_high, i, o.atr_high);
    store(atr_low, i, o.atr_low);
    store(arrow_up, i, o.arrow_up);
    store(arrow_down, i, o.arrow_down);
    store_flag(buy, flag_size, i, o.buy);
    store_flag(sell, flag_size, i, o.sell);
  }
  if (n >= 1) store_flag(buy, flag_size, 0, state.trend == 1);  // np.roll wraps around
  return true;
}

template <class Inexact>
bool halftrend_series(const HalftrendSets& sets, size_t s, const Row& highma, const Row& lowma, int32_t amplitude,
                      float channel_deviation, Inexact&& inexact) {
  switch (amplitude) {
#define CORVANE_SCAN(w) \
  case w:               \
    return halftrend_row<w>(sets, s, highma, lowma, amplitude, channel_deviation, inexact);
    CORVANE_SCAN(1)
    CORVANE_SCAN(2)
    CORVANE_SCAN(3)
    CORVANE_SCAN(4)
    CORVANE_SCAN(5)
    CORVANE_SCAN(6)
    CORVANE_SCAN(7)
    CORVANE_SCAN(8)
#undef CORVANE_SCAN
    default:
      return halftrend_row<0>(sets, s, highma, lowma, amplitude, channel_deviation, inexact);
  }
}

thread_local std::vector<float> scratch_smooth;

// One unit of halftrend: tema3 of the highs and lows (in lanes for a group), then each series' bars.
// Series with an inexact window are marked for `redo`.
void halftrend_unit(const HalftrendSets& sets, const Plan& plan, const Unit& unit, int32_t amplitude,
                    double channel_deviation, std::vector<uint8_t>& redo) {
  const int64_t n = sets.high[plan.order[unit.first]].length;
  const uint32_t count = unit.count;
  std::vector<float>& smooth = scratch_smooth;
  smooth.resize(static_cast<size_t>(n) * count * 2);
  // One contiguous row per series: the smoothed highs of the unit's series, then their lows.
  std::vector<Row> smooth_rows(2 * count);
  for (uint32_t l = 0; l < 2 * count; ++l) {
    smooth_rows[l] = {reinterpret_cast<char*>(smooth.data() + static_cast<size_t>(n) * l), sizeof(float), n};
  }
  const double tema_length = 2.0 * amplitude;
  if (count == kLanes) {
    const Row* in[kLanes];
    const Row* out[kLanes];
    const double alpha = k::ema2_alpha(tema_length);
    for (uint32_t l = 0; l < count; ++l) {
      in[l] = &sets.high[plan.order[unit.first + l]];
      out[l] = &smooth_rows[l];
    }
    tema3_lanes(in, out, n, alpha);
    for (uint32_t l = 0; l < count; ++l) {
      in[l] = &sets.low[plan.order[unit.first + l]];
      out[l] = &smooth_rows[count + l];
    }
    tema3_lanes(in, out, n, alpha);
  } else {
    for (uint32_t l = 0; l < count; ++l) {
      const uint32_t s = plan.order[unit.first + l];
      tema3_row(sets.high[s], smooth_rows[l], tema_length);
      tema3_row(sets.low[s], smooth_rows[count + l], tema_length);
    }
  }
  const float deviation = static_cast<float>(channel_deviation);
  for (uint32_t l = 0; l < count; ++l) {
    const uint32_t s = plan.order[unit.first + l];
    const bool done = halftrend_series(sets, s, smooth_rows[l], smooth_rows[count + l], amplitude, deviation,
                                    [](bool, int64_t, int64_t, float&) { return false; });
    if (!done) redo[s] = 1;
  }
}

// A series with a NaN or zero window extreme, again with the interpreter lock: those windows are
// reduced by NumPy's own np.max / np.min on the slice, as the module does.
void halftrend_redo(const HalftrendSets& sets, size_t s, int32_t amplitude, double channel_deviation) {
  const int64_t n = sets.high[s].length;
  std::vector<float> smooth(static_cast<size_t>(n) * 2);
  const Row highma{reinterpret_cast<char*>(smooth.data()), sizeof(float), n};
  const Row lowma{reinterpret_cast<char*>(smooth.data() + n), sizeof(float), n};
  tema3_row(sets.high[s], highma, 2.0 * amplitude);
  tema3_row(sets.low[s], lowma, 2.0 * amplitude);
  Ref high_obj = sets.high.row_object(s);
  Ref low_obj = sets.low.row_object(s);
  auto reduce = [&](bool is_max, int64_t start, int64_t stop, float& value) {
    Ref series = Ref::borrow(is_max ? high_obj.get() : low_obj.get());
    Ref window = check(PySequence_GetSlice(series.get(), start < 0 ? 0 : static_cast<Py_ssize_t>(start),
                                           static_cast<Py_ssize_t>(stop)));
    Ref extreme = check(PyObject_CallFunctionObjArgs(is_max ? numpy_max : numpy_min, window.get(), nullptr));
    const double d = PyFloat_AsDouble(extreme.get());
    if (d == -1.0 && PyErr_Occurred()) fail();
    value = static_cast<float>(d);
    return true;
  };
  halftrend_series(sets, s, highma, lowma, amplitude, static_cast<float>(channel_deviation), reduce);
}

// ---------------------------------------------------------------------------------------------
// Python entries (private: corvane_tools.batch is the interface).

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
      const Unit& unit = plan.units[u];
      if (unit.count == kLanes) {
        const UnitRows rows = unit_rows(plan, unit, in, out);
        const int64_t n = in[plan.order[unit.first]].length;
        if (kind == Exponential::kTema3) {
          tema3_lanes(rows.in, rows.out, n, alpha);
        } else {
          ewma_lanes(rows.in, rows.out, n, alpha);
        }
      } else {
        const uint32_t s = plan.order[unit.first];
        if (kind == Exponential::kTema3) {
          tema3_row(in[s], out[s], parameter);
        } else {
          ewma_row(in[s], out[s], alpha);
        }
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
  if (!numpy_dot) raise(PyExc_RuntimeError, "NumPy's float64 dot function is not available");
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
      run_parallel(in.size(), workers, [&](size_t s) {
        const Row x = in[s];
        const Row o = out[s];
        const int64_t count = x.length - w.length + 1;
        if (count > 0 && o.stride == sizeof(double) && reinterpret_cast<uintptr_t>(o.data) % alignof(double) == 0) {
          // A row of the fresh result, contiguous: the windows go straight into it.
          k::window_dots(reinterpret_cast<k::DotFunction>(numpy_dot), x.data, static_cast<std::intptr_t>(x.stride),
                         reinterpret_cast<const char*>(w.data), sizeof(double), static_cast<std::intptr_t>(w.length),
                         static_cast<std::intptr_t>(count), reinterpret_cast<double*>(o.data));
          return;
        }
        dot_windows(x.data, x.stride, x.length, w.data, w.length, [&](int64_t i, double v) { store(o, i, v); },
                    scratch_window);
      });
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
      const Unit& unit = plan.units[u];
      const int64_t n = x[plan.order[unit.first]].length;
      std::vector<double>& ranges = scratch_c;  // the unit's ranges, one row per series
      ranges.resize(static_cast<size_t>(n) * unit.count);
      auto range_row = [&](uint32_t l) {
        return Row{reinterpret_cast<char*>(ranges.data() + static_cast<size_t>(n) * l), sizeof(double), n};
      };
      for (uint32_t l = 0; l < unit.count; ++l) range_size_row(x[plan.order[unit.first + l]], range_row(l), w1, w2, multiplier);
      range_filter_unit(plan, unit, x, hi, lo, filt, [&](uint32_t l, uint32_t) { return range_row(l); });
    });
  } else {
    const Rows r(r_obj, NPY_DOUBLE, false, "r");
    require_matching(r, x, 0, "r", true);
    WithoutGil unlocked;
    run_parallel(plan.units.size(), workers, [&](size_t u) {
      range_filter_unit(plan, plan.units[u], x, hi, lo, filt, [&](uint32_t, uint32_t s) { return r[s]; });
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
    if (!numpy_max || !numpy_min) raise(PyExc_RuntimeError, "NumPy's max and min are not available");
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

PyObject* set_simd(PyObject*, PyObject* arg) {
  const int on = PyObject_IsTrue(arg);
  if (on < 0) return nullptr;
  simd_allowed = on != 0;
  Py_RETURN_NONE;
}

PyObject* simd_path(PyObject*, PyObject*) { return PyUnicode_FromString(use_avx2() ? "avx2" : "baseline"); }

PyObject* py_usable_cores(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(usable_cores()); }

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
    {"_set_simd", set_simd, METH_O,
     "_set_simd($module, allowed, /)\n--\n\nAllow (True) or forbid (False) the AVX2 code; for tests."},
    {"_simd_path", simd_path, METH_NOARGS,
     "_simd_path($module, /)\n--\n\nThe SIMD code the batch functions run: 'avx2' or 'baseline'."},
    {"_lanes", lane_count, METH_NOARGS, "_lanes($module, /)\n--\n\nHow many series one SIMD group holds."},
    {"usable_cores", py_usable_cores, METH_NOARGS,
     "usable_cores($module, /)\n--\n\nCores this process may run on (its affinity mask)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

}  // namespace batch

int add_batch(PyObject* module) noexcept {
  try {
    {
      Ref numpy = check(PyImport_ImportModule("numpy"));
      batch::numpy_max = check(PyObject_GetAttrString(numpy.get(), "max")).release();
      batch::numpy_min = check(PyObject_GetAttrString(numpy.get(), "min")).release();
      PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
      batch::numpy_dot = reinterpret_cast<batch::DotFunc*>(PyDataType_GetArrFuncs(descr)->dotfunc);
      Py_DECREF(descr);
    }
    check_status(PyModule_AddFunctions(module, batch::batch_methods));
    return 0;
  } catch (...) {
    translate_current_exception();
    return -1;
  }
}

}  // namespace corvane::engine
