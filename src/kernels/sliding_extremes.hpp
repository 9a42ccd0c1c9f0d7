// Extremes of the trailing windows of a float32 series, as NumPy's max and min reductions give them.
// A window holding a NaN, or whose extreme is a zero, is reported as not exact: NumPy's NaN bits and
// its choice between +0.0 and -0.0 depend on its SIMD lanes, so the caller reduces it through NumPy.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace corvane::kernels {

template <bool Max>
class SlidingExtreme {
 public:
  // `width` is the largest number of elements a window holds.
  explicit SlidingExtreme(int64_t width) : ring_(static_cast<size_t>(width) + 1) {}

  // Element `index` (indices ascend by one) enters the window.
  void push(int64_t index, float value) {
    if (std::isnan(value)) {
      last_nan_ = index;
      return;
    }
    while (size_ > 0 && dominated(back().value, value)) pop_back();
    push_back({index, value});
  }

  // Elements before `first` leave the window.
  void expire(int64_t first) {
    first_ = first;
    while (size_ > 0 && front().index < first) pop_front();
  }

  // The window's extreme, when it is exactly known without NumPy.
  bool exact(float& out) const {
    if (last_nan_ >= first_ || size_ == 0) return false;
    out = front().value;
    return out != 0.0f;
  }

 private:
  struct Entry {
    int64_t index;
    float value;
  };

  // An older element can never again be the extreme once a newer one is at least as extreme.
  static bool dominated(float older, float newer) { return Max ? older <= newer : older >= newer; }

  // Ring positions wrap by comparison: a division per step would cost more than the rest.
  size_t wrap(size_t position) const { return position >= ring_.size() ? position - ring_.size() : position; }
  const Entry& front() const { return ring_[head_]; }
  const Entry& back() const { return ring_[wrap(head_ + size_ - 1)]; }
  void pop_front() {
    head_ = wrap(head_ + 1);
    --size_;
  }
  void pop_back() { --size_; }
  void push_back(Entry e) {
    ring_[wrap(head_ + size_)] = e;
    ++size_;
  }

  std::vector<Entry> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  int64_t first_ = 0;
  int64_t last_nan_ = -1;
};

// Windows up to this many elements are scanned directly: cheaper than keeping a queue.
constexpr int64_t kScanWindowsUpTo = 16;

// The extreme of x(start) .. x(stop - 1) by a direct scan, with SlidingExtreme's exactness rule.
// Width, when not 0, is stop - start fixed at compile time.
template <bool Max, int Width = 0, class Series>
inline bool scan_extreme(const Series& x, int64_t start, int64_t stop, float& out) noexcept {
  // From the newest bar back: a caller stepping bars has just read it.
  float best = x(stop - 1);
  bool nan = std::isnan(best);
  auto take = [&](int64_t k) {
    const float value = x(k);
    nan |= std::isnan(value);
    best = (Max ? value > best : value < best) ? value : best;
  };
  if constexpr (Width > 0) {
    for (int k = 0; k < Width - 1; ++k) take(start + k);
  } else {
    for (int64_t k = start; k < stop - 1; ++k) take(k);
  }
  out = best;
  return !nan && best != 0.0f;
}

// halftrend's window extreme, bar by bar: the highest (Max) or lowest of the last `width` bars,
// scanned for short windows and queued for longer ones. Every surface steps its windows with it.
// Width, when not 0, fixes a scanned width at compile time (with_scanned_width picks it).
template <bool Max, int Width = 0>
class WindowExtreme {
  static_assert(Width >= 0 && Width <= kScanWindowsUpTo);

 public:
  explicit WindowExtreme(int64_t width)
      : width_(width), scan_(Width > 0 || width <= kScanWindowsUpTo), queue_(scan_ ? 0 : width) {}

  bool scans() const noexcept { return scan_; }

  // Bar i enters (bars ascend by one from 0); x(k) reads bar k, for k in the window ending at i
  // (a scan reads them all, the queue only bar i). False when the extreme is not exactly known.
  template <class Series>
  bool step(const Series& x, int64_t i, float& out) {
    if constexpr (Width > 0) {
      if (i + 1 >= Width) [[likely]] return scan_extreme<Max, Width>(x, i + 1 - Width, i + 1, out);
      return scan_extreme<Max>(x, 0, i + 1, out);
    } else {
      const int64_t start = i < width_ ? 0 : i + 1 - width_;
      if (scan_) return scan_extreme<Max>(x, start, i + 1, out);
      queue_.push(i, x(i));
      queue_.expire(start);
      return queue_.exact(out);
    }
  }

  // The stepper as it was after bar stop - 1, from the bars of the window ending there (x(k) as
  // for step).
  template <class Series>
  void resume(const Series& x, int64_t stop) {
    if (scan_) return;
    queue_ = SlidingExtreme<Max>(width_);
    const int64_t first = stop < width_ ? 0 : stop - width_;
    for (int64_t k = first; k < stop; ++k) queue_.push(k, x(k));
    if (stop > 0) queue_.expire(first);
  }

 private:
  int64_t width_;
  bool scan_;
  SlidingExtreme<Max> queue_;
};

// f(std::integral_constant<int, W>{}) with W = width for a scanned width, else W = 0: a loop over
// many series compiles one body per scanned width, its scans unrolled.
template <int W = static_cast<int>(kScanWindowsUpTo), class F>
inline decltype(auto) with_scanned_width(int64_t width, F&& f) {
  if constexpr (W == 0) {
    return f(std::integral_constant<int, 0>{});
  } else {
    if (width == W) return f(std::integral_constant<int, W>{});
    return with_scanned_width<W - 1>(width, static_cast<F&&>(f));
  }
}

// True when no element of the contiguous x[0] .. x[n - 1] is NaN.
inline bool none_nan(const float* x, int64_t n) noexcept {
  bool nan = false;
  for (int64_t i = 0; i < n; ++i) nan |= x[i] != x[i];
  return !nan;
}

// out[i] = the extreme of the window of `width` elements ending at x[i] (growing from x[0]), for a
// contiguous series without NaN: one pass per offset, so that the loops run across SIMD lanes.
// Without NaN the order of comparisons cannot change a nonzero extreme's bits; which zero a zero
// extreme is depends on the order, so the caller must not take those (scan_extreme's rule).
template <bool Max>
inline void window_extremes_without_nan(const float* __restrict x, int64_t n, int64_t width,
                                        float* __restrict out) noexcept {
  for (int64_t i = 0; i < n; ++i) out[i] = x[i];
  for (int64_t k = 1; k < width && k < n; ++k) {
    for (int64_t i = k; i < n; ++i) {
      const float older = x[i - k];
      const float best = out[i];
      out[i] = (Max ? older > best : older < best) ? older : best;
    }
  }
}

}  // namespace corvane::kernels
