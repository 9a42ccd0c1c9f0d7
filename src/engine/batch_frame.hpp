// The batch engine's frame: sets of series read through their strides, the grouping of equally long
// series into SIMD lanes, the threads, and the choice between the baseline and the AVX2 code.
#pragma once

#include "engine/engine.hpp"
#include "frame/numpy_own.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::engine::batch {

// One series: its first element, the byte step between elements, and its length.
struct Row {
  char* data;
  int64_t stride;
  int64_t length;
};

// Elements go through memcpy: an array may be unaligned, and the bits must pass unchanged.
template <class T>
inline T load(const Row& r, int64_t i) noexcept {
  T v;
  std::memcpy(&v, r.data + i * r.stride, sizeof v);
  return v;
}
template <class T>
inline void store(const Row& r, int64_t i, T v) noexcept {
  std::memcpy(r.data + i * r.stride, &v, sizeof v);
}

// A set of series: the rows of a 2-D array or a list/tuple of 1-D arrays, of one dtype. The arrays are
// held for the set's lifetime, so the rows stay valid while the interpreter lock is released.
class Rows {
 public:
  // type_num < 0 accepts either 4- or 8-byte signed integers (the flag arrays of halftrend).
  Rows(PyObject* object, int type_num, bool writable, const char* name);
  size_t size() const noexcept { return rows_.size(); }
  const Row& operator[](size_t i) const noexcept { return rows_[i]; }
  int itemsize() const noexcept { return itemsize_; }
  // The series as a 1-D array object (a new reference); needs the interpreter lock.
  Ref row_object(size_t i) const;

 private:
  Ref source_;
  bool two_dimensional_ = false;
  int itemsize_ = 0;
  std::vector<Ref> items_;
  std::vector<Row> rows_;
};

// The first of the arrays `outs` (a list) whose bytes overlap another of them or one of `ins`, or -1.
int64_t first_overlap(PyObject* outs, PyObject* ins);

// Lengths checked against another set: the same count, and each row `extra` elements longer (or at
// least that, with at_least).
void require_matching(const Rows& rows, const Rows& like, int64_t extra, const char* name, bool at_least = false);

// The work of one call: groups of kLanes equally long series run side by side, every other series alone.
struct Unit {
  uint32_t first;  // index into Plan::order
  uint32_t count;  // kLanes or 1
};
struct Plan {
  std::vector<uint32_t> order;
  std::vector<Unit> units;
};
Plan plan_units(const Rows& rows, uint32_t lanes);

// Series one SIMD group holds.
constexpr uint32_t kLanes = 16;

// The rows of one unit, in lane order.
struct UnitRows {
  const Row* in[kLanes];
  const Row* out[kLanes];
};
UnitRows unit_rows(const Plan& plan, const Unit& unit, const Rows& in, const Rows& out);

// Runs work(context) on `helpers` threads of the engine's pool at once, the caller running it too,
// and returns when all have finished. False when the pool is busy with a call from another thread
// (or cannot start a thread): the caller then starts its own.
bool pool_run(unsigned helpers, void (*work)(void*) noexcept, void* context) noexcept;

// Runs fn(unit index) for every unit on up to `threads` threads (the caller's included), taking the
// units in turn; the first exception thrown is rethrown after every thread has finished.
template <class Fn>
void run_parallel(size_t units, unsigned threads, Fn&& fn) {
  const size_t wanted = std::min<size_t>(threads == 0 ? 1 : threads, units);
  if (wanted <= 1) {
    for (size_t u = 0; u < units; ++u) fn(u);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::mutex error_lock;
  auto worker = [&]() noexcept {
    try {
      for (;;) {
        const size_t u = next.fetch_add(1, std::memory_order_relaxed);
        if (u >= units) break;
        fn(u);
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(error_lock);
      if (!error) error = std::current_exception();
      next.store(units, std::memory_order_relaxed);
    }
  };
  auto trampoline = [](void* context) noexcept { (*static_cast<decltype(worker)*>(context))(); };
  const unsigned helpers = static_cast<unsigned>(wanted - 1);
  if (!pool_run(helpers, trampoline, &worker)) {
    std::vector<std::thread> own;
    try {
      own.reserve(helpers);
      for (unsigned t = 0; t < helpers; ++t) own.emplace_back(worker);
    } catch (...) {
      // Fewer threads than asked: the ones started and this one share the work.
    }
    worker();
    for (std::thread& t : own) t.join();
  }
  if (error) std::rethrow_exception(error);
}

// Whether the AVX2 code runs: the CPU has it and the tests have not forced the baseline.
bool use_avx2() noexcept;
// Allows (the default) or forbids the AVX2 code; for tests.
void allow_avx2(bool allowed) noexcept;

// Converts a Python int argument to a thread count of at least 1.
unsigned thread_count(long threads);

}  // namespace corvane::engine::batch
