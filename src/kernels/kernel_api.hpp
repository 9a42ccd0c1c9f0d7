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
#include <limits>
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
  const double* values() const noexcept { return values_.data(); }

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
// arithmetic would pass it on). The window is rescanned only when its extreme leaves it; otherwise
// a push is selects, not branches, which random prices would mispredict.
template <bool Max>
struct TrailingExtreme {
  Ring ring;
  double best = 0.0;
  double nan = 0.0;
  int64_t pushed = 0;   // values pushed, the newest being number `pushed`; stops at 2^62
  int64_t best_at = 0;  // the number of `best`; gone once pushed - best_at >= width
  int64_t nan_at = 0;   // the number of the newest NaN

  TrailingExtreme() = default;
  explicit TrailingExtreme(int64_t width) noexcept : ring(width), best_at(-width), nan_at(-width) {}

  template <class F>
  void fields(F&& f) {
    f(ring);
    f(best);
    f(nan);
    f(pushed);
    f(best_at);
    f(nan_at);
  }

  // A NaN is never better, and never beaten: it is tracked apart.
  static bool better(double v, double than) noexcept { return Max ? v >= than : v <= than; }

  void push(double v) noexcept {
    if (pushed < (int64_t{1} << 62)) ++pushed;
    ring.push(v);
    const bool take = better(v, best);
    best = take ? v : best;
    best_at = take ? pushed : best_at;
    const bool missing = std::isnan(v);
    nan = missing ? v : nan;
    nan_at = missing ? pushed : nan_at;
    if (!within(best_at)) rescan();
  }
  // The extreme of the window (meaningful once `width` values were pushed).
  double value() const noexcept { return within(nan_at) ? fp::quiet(nan) : best; }

 private:
  // Whether number `at` is among the last width pushed; unsigned, so a forged saved state cannot
  // overflow the difference.
  bool within(int64_t at) const noexcept {
    return static_cast<uint64_t>(pushed) - static_cast<uint64_t>(at) < static_cast<uint64_t>(ring.width());
  }

  // Two passes without a data-dependent branch until the last: the extreme's value (a NaN never
  // wins a comparison), then, newest first, the first value equal to it, so that of equal values
  // (+0.0 and -0.0 among them) the newest is kept and stays longest. A window of NaNs leaves best
  // gone, and rescanned at the next push.
  void rescan() noexcept {
    const int64_t width = ring.width();
    const int64_t n = pushed < width ? pushed : width;
    const double* x = ring.values();  // the window fills slots 0.. before it wraps
    constexpr double none = Max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    double m[4] = {none, none, none, none};
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
      for (int lane = 0; lane < 4; ++lane) m[lane] = beats(x[j + lane], m[lane]) ? x[j + lane] : m[lane];
    }
    for (; j < n; ++j) m[0] = beats(x[j], m[0]) ? x[j] : m[0];
    const double a = beats(m[1], m[0]) ? m[1] : m[0], b = beats(m[3], m[2]) ? m[3] : m[2];
    const double extreme = beats(b, a) ? b : a;
    best = none;
    best_at = pushed - width;
    for (int64_t back = 0; back < n; ++back) {
      if (ring.back(back) == extreme) {
        best = ring.back(back);
        best_at = pushed - back;
        return;
      }
    }
  }
  static bool beats(double v, double than) noexcept { return Max ? v > than : v < than; }
};

}  // namespace corvane::kernels
