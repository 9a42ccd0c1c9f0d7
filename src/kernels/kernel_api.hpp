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
// and is added to src/engine/kernel_table.hpp. The step is compiled once per surface: additions and
// multiplications go through fp::add / fp::mul, so that where two NaNs meet every surface keeps the
// same one (a compiler may swap the operands of a + b).
//
// A kernel that keeps a window of past values holds it in Ring fields (TrailingExtreme holds one)
// and also declares
//   State state() const;                                     a fresh state, its rings sized
// The engine then allocates the rings (fresh_state); their widths alone give the saved size, so a
// saved state is checked against its parameters before any buffer exists.
#pragma once

#include "kernels/fp.hpp"

#include <bit>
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
// arithmetic would pass it on); otherwise values compare in the order that puts -0.0 below +0.0,
// so that the extreme is one value whichever way the window is cut.
//
// Van Herk and Gil-Werman's blocks: the pushes run in blocks of `width`, lying on the ring's slots.
// The window ending at slot p is the previous block's slots p + 1.. (their suffix extremes are
// taken once per block) and the current block's slots ..p (a running extreme), so a push is a few
// selects whatever the prices do.
template <bool Max>
struct TrailingExtreme {
  Ring ring;      // the values
  Ring suffix;    // order keys: the extreme of the previous block's slots k.., as bits
  double current = 0.0;  // the current block's extreme so far, as a key's bits
  double nan = 0.0;
  int64_t pushed = 0;   // values pushed, the newest being number `pushed`; stops at 2^62
  int64_t nan_at = 0;   // the number of the newest NaN
  int64_t extreme = 0;  // the window's, as a key

  TrailingExtreme() = default;
  explicit TrailingExtreme(int64_t width) noexcept
      : ring(width), suffix(width), current(as_bits(kNone)), nan_at(-width), extreme(kNone) {}

  template <class F>
  void fields(F&& f) {
    f(ring);
    f(suffix);
    f(current);
    f(nan);
    f(pushed);
    f(nan_at);
    f(extreme);
  }

  void push(double v) noexcept {
    const int64_t width = ring.width();
    const int64_t p = ring.next();
    if (p == 0 && pushed > 0) close_block();
    if (pushed < (int64_t{1} << 62)) ++pushed;
    ring.push(v);
    int64_t k = key(v);
    if (std::isnan(v)) [[unlikely]] {  // rare, so a branch that predicts
      nan = v;
      nan_at = pushed;
      k = kNone;
    }
    const int64_t now = pick(as_key(current), k);
    current = as_bits(now);
    // suffix's slots move with the ring: slot p + 1 is read before the block closes (p < width - 1).
    const int64_t older = p + 1 < width ? as_key(suffix.slot(p + 1)) : kNone;
    extreme = pick(older, now);
  }
  // The extreme of the window (meaningful once `width` values were pushed).
  double value() const noexcept {
    return within(nan_at) ? fp::quiet(nan) : std::bit_cast<double>(unkey(extreme));
  }

 private:
  static constexpr int64_t kNone = Max ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();

  // The order of doubles as integers: negative values' magnitude bits flipped (-0.0 below +0.0).
  static int64_t key(double v) noexcept {
    const int64_t b = std::bit_cast<int64_t>(v);
    return b < 0 ? b ^ std::numeric_limits<int64_t>::max() : b;
  }
  static int64_t unkey(int64_t k) noexcept { return k < 0 ? k ^ std::numeric_limits<int64_t>::max() : k; }
  static double as_bits(int64_t k) noexcept { return std::bit_cast<double>(k); }
  static int64_t as_key(double bits) noexcept { return std::bit_cast<int64_t>(bits); }
  static int64_t pick(int64_t a, int64_t b) noexcept { return Max ? (a > b ? a : b) : (a < b ? a : b); }

  // The block that filled the ring ends: its suffix extremes, and a new block starts empty.
  void close_block() noexcept {
    const int64_t width = ring.width();
    const double* x = ring.values();
    int64_t run = kNone;
    for (int64_t j = width - 1; j >= 0; --j) {
      run = pick(run, std::isnan(x[j]) ? kNone : key(x[j]));
      suffix.data()[j] = as_bits(run);
    }
    current = as_bits(kNone);
  }

  bool within(int64_t at) const noexcept {
    return static_cast<uint64_t>(pushed) - static_cast<uint64_t>(at) < static_cast<uint64_t>(ring.width());
  }
};

// The highest high and lowest low of the last `period` bars, and the bars seen until the window is
// full: the state of the kernels that read only a window's range.
struct HighLowWindow {
  int64_t bars = 0;  // stops counting once the window is full
  TrailingExtreme<true> high;
  TrailingExtreme<false> low;

  HighLowWindow() = default;
  explicit HighLowWindow(int64_t period) noexcept : high(period), low(period) {}

  template <class F>
  void fields(F&& f) {
    f(bars);
    f(high);
    f(low);
  }

  // One bar's high and low in; true once the window holds `period` bars.
  bool push(double h, double l, int64_t period) noexcept {
    high.push(h);
    low.push(l);
    if (bars < period - 1) {
      ++bars;
      return false;
    }
    return true;
  }
};

}  // namespace corvane::kernels
