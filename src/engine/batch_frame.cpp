// The batch engine's frame: row sets, units, the thread pool and the choice of SIMD code.
#include "engine/batch_frame.hpp"

#include <unistd.h>

#include <algorithm>

namespace corvane::engine::batch {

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

int64_t first_overlap(PyObject* outs, PyObject* ins) {
  struct Span {
    uintptr_t lo, hi;
    int64_t index;  // into outs, or -1 for an input
  };
  std::vector<Span> spans;
  auto add = [&](PyObject* list, bool output) {
    Ref sequence = check(PySequence_Fast(list, "overlap: expected a list"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), k);
      if (!PyArray_Check(item)) raise(PyExc_TypeError, "overlap: expected numpy arrays");
      auto* a = reinterpret_cast<PyArrayObject*>(item);
      if (PyArray_SIZE(a) == 0) continue;
      // The bytes the array reaches: its first element moved to each end by the strides.
      auto lo = reinterpret_cast<uintptr_t>(PyArray_BYTES(a)), hi = lo;
      for (int d = 0; d < PyArray_NDIM(a); ++d) {
        const npy_intp step = PyArray_STRIDE(a, d) * (PyArray_DIM(a, d) - 1);
        if (step < 0) lo -= static_cast<uintptr_t>(-step); else hi += static_cast<uintptr_t>(step);
      }
      spans.push_back({lo, hi + static_cast<uintptr_t>(PyArray_ITEMSIZE(a)), output ? k : -1});
    }
  };
  add(outs, true);
  add(ins, false);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
  // Sorted by start, a span overlaps an earlier one exactly when it starts before the furthest end
  // so far; the first output in such a pair is reported.
  uintptr_t reach = 0;
  int64_t owner = -1;
  bool any = false;
  for (const Span& span : spans) {
    if (any && span.lo < reach && (span.index >= 0 || owner >= 0)) return span.index >= 0 ? span.index : owner;
    if (!any || span.hi > reach) {
      reach = span.hi;
      owner = span.index;
      any = true;
    }
  }
  return -1;
}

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

void allow_avx2(bool allowed) noexcept { simd_allowed = allowed; }

unsigned thread_count(long threads) {
  if (threads < 1) raise(PyExc_ValueError, "threads must be at least 1");
  return threads > 1024 ? 1024u : static_cast<unsigned>(threads);
}

UnitRows unit_rows(const Plan& plan, const Unit& unit, const Rows& in, const Rows& out) {
  UnitRows rows{};
  for (uint32_t l = 0; l < unit.count; ++l) {
    const uint32_t s = plan.order[unit.first + l];
    rows.in[l] = &in[s];
    rows.out[l] = &out[s];
  }
  return rows;
}

}  // namespace corvane::engine::batch
