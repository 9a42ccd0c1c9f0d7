// Pieces the stream types share: argument binding for methods, checked array access, the saved-state
// byte format, and the window buffers the equal-weight averages and halftrend's extremes keep.
#pragma once

#include "engine/engine.hpp"
#include "frame/arrays.hpp"
#include "frame/numpy_own.hpp"

#include <numpy/arrayscalars.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>


namespace corvane::engine::stream {

// ---- Method arguments -------------------------------------------------------------------------

// Binds METH_FASTCALL | METH_KEYWORDS arguments to named slots; slots from `required` on may be
// absent (left null), and only the first `positional` may be given by position. `method` is the
// name shown in messages, e.g. "Tema3.update()".
void bind_arguments(const char* method, const char* const* names, int count, int required, int positional,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// A real number for a float32 stream: a numpy.float32 keeps its bits, anything else converts as
// np.float32(value) would round it.
float scalar_f32(PyObject* value, const char* method, const char* argument);
// A real number for a float64 stream: Python floats (numpy.float64 included) keep their bits.
double scalar_f64(PyObject* value, const char* method, const char* argument);

template <class E>
E scalar(PyObject* value, const char* method, const char* argument) {
  if constexpr (sizeof(E) == 4) {
    return scalar_f32(value, method, argument);
  } else {
    return scalar_f64(value, method, argument);
  }
}

template <class E>
constexpr int type_num_of() {
  return sizeof(E) == 4 ? NPY_FLOAT : NPY_DOUBLE;
}

// A checked view of an argument array: an ndarray of `ndim` dimensions with exactly the dtype
// `type_num` in native byte order, with the given extents (-1: any).
struct ArrayArg {
  const char* data = nullptr;
  npy_intp shape[2] = {0, 0};
  npy_intp strides[2] = {0, 0};
};
ArrayArg array_argument(PyObject* value, const char* method, const char* argument, int type_num, int ndim,
                        const npy_intp* extents, const char* extent_meaning);

template <class T>
inline T load(const char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// numpy.float32 scalar with exactly these bits.
Ref float32_scalar(float value);

// ---- Saved states --------------------------------------------------------------------------

// Little-endian bytes whatever the platform, so a saved state reads back on any machine.
class Writer {
 public:
  template <class T>
  void put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (std::is_same_v<T, bool>) {
      bytes_.push_back(value ? '\1' : '\0');
    } else if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      put_unsigned(std::bit_cast<U>(value), sizeof(T));
    } else {
      put_unsigned(static_cast<uint64_t>(value), sizeof(T));
    }
  }
  const std::string& bytes() const noexcept { return bytes_; }

 private:
  void put_unsigned(uint64_t v, size_t width) {
    for (size_t k = 0; k < width; ++k) bytes_.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  std::string bytes_;
};

// No stream gets this many bars (146 years at a bar a nanosecond). Counts stop there, so a count plus
// a block's length never overflows, and a saved state claiming more is forged.
constexpr int64_t kMaxBars = int64_t{1} << 62;

inline int64_t add_bars(int64_t bars, int64_t n) noexcept { return n >= kMaxBars - bars ? kMaxBars : bars + n; }

class Reader {
 public:
  // `method` names the state's reader in messages, e.g. "Ewma.__setstate__()".
  Reader(const char* data, size_t size, const char* method) noexcept
      : p_(data), left_(size), method_(method) {}
  template <class T>
  T get() {
    if constexpr (std::is_same_v<T, bool>) {
      const uint64_t v = get_unsigned(1);
      if (v > 1) corrupt();
      return v == 1;
    } else if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      return std::bit_cast<T>(static_cast<U>(get_unsigned(sizeof(T))));
    } else {
      return static_cast<T>(get_unsigned(sizeof(T)));
    }
  }
  // A count that must lie in [0, limit].
  int64_t count(int64_t limit) {
    const int64_t n = get<int64_t>();
    if (n < 0 || n > limit) corrupt();
    return n;
  }
  // A bar count: at most kMaxBars.
  int64_t bars() {
    const int64_t n = get<int64_t>();
    if (n < 0 || n > kMaxBars) {
      raise_format(PyExc_ValueError, "%s: the saved bar count %lld is impossible (at most 2**62)", method_,
                   static_cast<long long>(n));
    }
    return n;
  }
  bool done() const noexcept { return left_ == 0; }
  [[noreturn]] static void corrupt();

 private:
  uint64_t get_unsigned(size_t width) {
    if (left_ < width) corrupt();
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) v |= static_cast<uint64_t>(static_cast<unsigned char>(p_[k])) << (8 * k);
    p_ += width;
    left_ -= width;
    return v;
  }
  const char* p_;
  size_t left_;
  const char* method_;
};

// ---- Windows ---------------------------------------------------------------------------------

// The last `width` values, kept twice over so that the window is always one contiguous run for the
// dot product (each value is written at its ring position and one width further on).
class Window {
 public:
  explicit Window(int64_t width) : width_(width), buffer_(2 * static_cast<size_t>(width)) {}

  void push(double v) noexcept {
    buffer_[static_cast<size_t>(position_)] = v;
    buffer_[static_cast<size_t>(position_ + width_)] = v;
    position_ = position_ + 1 == width_ ? 0 : position_ + 1;
    if (count_ < width_) ++count_;
  }
  bool full() const noexcept { return count_ == width_; }
  // Oldest first; meaningful once full.
  const double* data() const noexcept { return buffer_.data() + position_; }
  int64_t width() const noexcept { return width_; }
  int64_t count() const noexcept { return count_; }
  // The last k values held (k <= count()), oldest first.
  const double* last(int64_t k) const noexcept {
    return full() ? data() + (width_ - k) : buffer_.data() + (count_ - k);
  }

  void save(Writer& w) const {
    w.put(count_);
    const double* first = full() ? data() : buffer_.data();
    for (int64_t k = 0; k < count_; ++k) w.put(first[k]);
  }
  void load(Reader& r) {
    const int64_t n = r.count(width_);
    position_ = 0;
    count_ = 0;
    for (int64_t k = 0; k < n; ++k) push(r.get<double>());
  }

 private:
  int64_t width_;
  int64_t position_ = 0;
  int64_t count_ = 0;
  std::vector<double> buffer_;
};

// The last `width` float32 values, oldest first through `at`.
class FloatRing {
 public:
  explicit FloatRing(int64_t width) : values_(static_cast<size_t>(width)) {}
  void push(float v) noexcept {
    // Everything read before the store: a float store may alias the members, as far as the
    // compiler knows, and they would be loaded again after it.
    const int64_t width = static_cast<int64_t>(values_.size()), next = next_, count = count_;
    float* const values = values_.data();
    next_ = next + 1 == width ? 0 : next + 1;
    count_ = count < width ? count + 1 : count;
    values[next] = v;
  }
  int64_t size() const noexcept { return count_; }
  // k-th oldest of the values held.
  float at(int64_t k) const noexcept {
    const int64_t width = static_cast<int64_t>(values_.size());
    int64_t i = next_ - count_ + k;
    if (i < 0) i += width;
    return values_[static_cast<size_t>(i)];
  }
  void save(Writer& w) const {
    w.put(count_);
    for (int64_t k = 0; k < count_; ++k) w.put(at(k));
  }
  void load(Reader& r) {
    const int64_t n = r.count(static_cast<int64_t>(values_.size()));
    next_ = 0;
    count_ = 0;
    for (int64_t k = 0; k < n; ++k) push(r.get<float>());
  }

 private:
  std::vector<float> values_;
  int64_t next_ = 0;
  int64_t count_ = 0;
};

// np.dot(window, weights) as NumPy computes it for 1-d float64 arrays: the product for one element,
// otherwise the double dtype's own dot function on the contiguous window.
double window_dot(const double* window, const double* weights, int64_t n) noexcept;

// What the engine found out about the running NumPy when it was loaded.
struct Captured {
  // NaN array * NaN scalar keeps the scalar's NaN over a long array (see numpy_keeps_scalar_nan).
  bool scalar_nan_wins = false;
};
Captured& captured() noexcept;

// Whether the running NumPy's array * float, both NaN, keeps the float's NaN in every element of a
// long contiguous array, as the module's range scaling meets it. NumPy 2 does from 9 elements on
// (shorter arrays keep the array's); NumPy 1 may vary with alignment, and then the bar's is kept.
bool numpy_keeps_scalar_nan();

}  // namespace corvane::engine::stream
