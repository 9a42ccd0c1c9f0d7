// What a float64 bar kernel declares, so that the engine can run it on every surface: its names, its
// inputs and outputs, its scalar parameters, a per-series State and a step.
//
// A kernel K has
//   static constexpr const char* kName, kStream;             the function's and the stream type's names
//   static constexpr std::array<const char*, N> kInputs;     input series, in call order
//   static constexpr std::array<const char*, M> kOutputs;    output series
//   static constexpr std::array<KernelParam, P> kParams;     scalar parameters, in call order
//   static const char* invalid(const KernelArgs&);           why the parameters are refused, or null
//   explicit K(const KernelArgs&);                           the parameters, checked
//   struct State { template <class F> void fields(F&&); };   the state, all fields visited
//   void step(State&, const double* in, double* out) const noexcept;
// A kernel that keeps a window of past values holds it in a Ring (a field like any other) and also
// declares
//   State state() const;                                     a fresh state, its rings sized
// The engine then allocates the rings (fresh_state); their widths alone give the saved size, so a
// saved state is checked against its parameters before any buffer exists.
// and is added to src/engine/kernel_table.hpp. The step is compiled once per surface: additions and
// multiplications go through fp::add / fp::mul, so that where two NaNs meet every surface keeps the
// same one (a compiler may swap the operands of a + b).
#pragma once

#include "kernels/fp.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace corvane::kernels {

struct KernelParam {
  const char* name;
  bool integer;
  bool has_default;
  double default_value;
};

// Parameter values in the order of kParams: integers in `integer`, the others in `real`.
struct KernelArgs {
  double real[4] = {0, 0, 0, 0};
  int64_t integer[4] = {0, 0, 0, 0};
};

// The last `width` values of a series: value k of the window sits at slot (bar index) mod width.
// Sized by its kernel's state(), allocated by fresh_state(); copies are deep, so a stream's copy and
// its peeks own their windows.
class Ring {
 public:
  Ring() = default;
  explicit Ring(int64_t width) noexcept : width_(width < 1 ? 1 : width) {}

  void allocate() { values_.assign(static_cast<size_t>(width_), 0.0); }
  int64_t width() const noexcept { return width_; }
  // The slot the next push writes; always in [0, width).
  int64_t next() const noexcept { return next_; }
  void push(double v) noexcept {
    values_[static_cast<size_t>(next_)] = v;
    next_ = next_ + 1 == width_ ? 0 : next_ + 1;
  }
  double slot(int64_t k) const noexcept { return values_[static_cast<size_t>(k)]; }
  // The k-th newest value (0: the last pushed), k < width.
  double back(int64_t k) const noexcept {
    const int64_t i = next_ - 1 - k;
    return values_[static_cast<size_t>(i < 0 ? i + width_ : i)];
  }
  // Restoring a saved ring: the slot comes from outside, so the caller checks it.
  void restore_next(int64_t slot) noexcept { next_ = slot; }
  double* data() noexcept { return values_.data(); }

 private:
  int64_t width_ = 1;
  int64_t next_ = 0;
  std::vector<double> values_;
};

template <class K>
concept Windowed = requires(const K& k) { k.state(); };

// f(leaf) for every field of a state, into the fields of fields (a TrailingExtreme, say).
template <class S, class F>
void each_leaf(S& s, F& f) {
  s.fields([&](auto& x) {
    if constexpr (requires { x.fields(f); }) {
      each_leaf(x, f);
    } else {
      f(x);
    }
  });
}

// A kernel's state, ready to step: its rings sized and allocated.
template <class K>
typename K::State fresh_state(const K& kernel) {
  if constexpr (Windowed<K>) {
    typename K::State s = kernel.state();
    auto allocate = [](auto& x) {
      if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Ring>) x.allocate();
    };
    each_leaf(s, allocate);
    return s;
  } else {
    return typename K::State{};
  }
}

// The window extreme (Max: the highest, else the lowest) of the last `width` values pushed, as a
// trader reads it: a NaN in the window makes the extreme that NaN (the newest one, quieted as
// arithmetic would pass it on), and the window
// is only rescanned when its extreme leaves it.
template <bool Max>
struct TrailingExtreme {
  Ring ring;
  double best = 0.0;
  int64_t best_age = 0;      // bars since `best` entered; >= width: expired
  double nan = 0.0;
  int64_t nan_age = INT64_MAX / 2;  // bars since the newest NaN entered
  int64_t filled = 0;        // values held, up to width

  TrailingExtreme() = default;
  explicit TrailingExtreme(int64_t width) noexcept : ring(width), best_age(width) {}

  template <class F>
  void fields(F&& f) {
    f(ring);
    f(best);
    f(best_age);
    f(nan);
    f(nan_age);
    f(filled);
  }

  static bool better(double v, double than) noexcept { return Max ? v >= than : v <= than; }

  void push(double v) noexcept {
    const int64_t width = ring.width();
    ring.push(v);
    if (filled < width) ++filled;
    if (best_age < width) ++best_age;
    if (nan_age < width) ++nan_age;
    if (std::isnan(v)) {
      nan = v;
      nan_age = 0;
    } else if (best_age < width && better(v, best)) {
      best = v;
      best_age = 0;
    }
    if (best_age >= width) rescan();
  }
  // The extreme of the window (meaningful once `width` values were pushed).
  double value() const noexcept { return nan_age < ring.width() ? fp::quiet(nan) : best; }

 private:
  // Oldest to newest, so that of equal values the newest is kept and stays longest.
  void rescan() noexcept {
    const int64_t width = ring.width();
    const int64_t n = filled < width ? filled : width;
    best_age = width;
    for (int64_t age = n - 1; age >= 0; --age) {
      const double x = ring.back(age);
      if (!std::isnan(x) && (best_age >= width || better(x, best))) {
        best = x;
        best_age = age;
      }
    }
  }
};

}  // namespace corvane::kernels
