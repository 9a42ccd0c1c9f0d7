// Typed strided views of NumPy arrays through the buffer protocol.
#pragma once

#include "module/errors.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace corvane {

using float32_t = float;
static_assert(sizeof(float32_t) == 4 && sizeof(double) == 8, "IEEE element types expected");

struct ElementType {
  const char* name;  // as in messages
  char group;        // 'R' real, 'I' signed integer
  size_t size;
};

template <class T>
struct element_type;
template <>
struct element_type<float> {
  static constexpr ElementType info{"float32_t", 'R', 4};
};
template <>
struct element_type<double> {
  static constexpr ElementType info{"double", 'R', 8};
};
template <>
struct element_type<int32_t> {
  static constexpr ElementType info{"int32_t", 'I', 4};
};

// Checks a buffer format text against an element type; throws ValueError on mismatch.
void check_buffer_format(const char* format, const ElementType& type, Loc where);

class ViewBase {
 public:
  ViewBase(const ViewBase&) = delete;
  ViewBase& operator=(const ViewBase&) = delete;

  bool is_open() const noexcept { return open_; }
  Py_ssize_t extent(int dim = 0) const noexcept { return open_ ? buffer_.shape[dim] : 0; }
  Py_ssize_t stride(int dim = 0) const noexcept { return open_ ? buffer_.strides[dim] : 0; }
  char* base() const noexcept { return open_ ? static_cast<char*>(buffer_.buf) : nullptr; }
  // ValueError unless the first dimension holds at least `need` elements.
  void require(int64_t need, const char* what, Loc where = Loc::current()) const {
    require_length(extent(0), need, what, where);
  }

 protected:
  ViewBase() noexcept = default;
  ~ViewBase();
  void open(PyObject* object, const ElementType& type, bool writable, int dims, Loc where);

  Py_buffer buffer_{};
  bool open_ = false;
  bool direct_ = false;  // holds a reference to a plain array instead of an exported buffer

 private:
  bool open_directly(PyObject* object, const ElementType& type, bool writable, int dims) noexcept;
};

// A view of one element type and dimension count; `const T` opens it read-only. Opening None gives
// the empty view. Released (with any pending exception set aside) when it goes out of scope.
// Element access is unchecked: a body checks extents before its loops.
template <class T, int Dims>
class View : public ViewBase {
  static_assert(Dims == 1 || Dims == 2);

 public:
  using Element = std::remove_const_t<T>;
  static constexpr bool writable = !std::is_const_v<T>;

  explicit View(PyObject* object, Loc where = Loc::current()) {
    open(object, element_type<Element>::info, writable, Dims, where);
  }

  Element operator[](Py_ssize_t i) const noexcept
    requires(Dims == 1)
  {
    return load(base() + i * buffer_.strides[0]);
  }
  Element operator()(Py_ssize_t i, Py_ssize_t j) const noexcept
    requires(Dims == 2)
  {
    return load(base() + i * buffer_.strides[0] + j * buffer_.strides[1]);
  }
  void set(Py_ssize_t i, Element value) const noexcept
    requires(Dims == 1 && writable)
  {
    std::memcpy(base() + i * buffer_.strides[0], &value, sizeof value);
  }
  // Address of element i, for raw copies of its bits.
  char* address(Py_ssize_t i) const noexcept
    requires(Dims == 1)
  {
    return base() + i * buffer_.strides[0];
  }

  // The base address and strides as plain values, for hot loops: a view's own fields live in memory
  // whose address has escaped, so the compiler reloads them after every element store.
  struct Elements {
    char* base;
    Py_ssize_t stride0;
    Py_ssize_t stride1;
    Element operator[](Py_ssize_t i) const noexcept
      requires(Dims == 1)
    {
      return load(base + i * stride0);
    }
    Element operator()(Py_ssize_t i, Py_ssize_t j) const noexcept
      requires(Dims == 2)
    {
      return load(base + i * stride0 + j * stride1);
    }
    void set(Py_ssize_t i, Element value) const noexcept
      requires(Dims == 1 && writable)
    {
      std::memcpy(base + i * stride0, &value, sizeof value);
    }
    char* address(Py_ssize_t i) const noexcept
      requires(Dims == 1)
    {
      return base + i * stride0;
    }
  };
  Elements elements() const noexcept { return {base(), stride(0), Dims == 2 ? stride(1) : 0}; }

 private:
  static Element load(const char* p) noexcept {
    Element value;
    std::memcpy(&value, p, sizeof value);  // arrays need not be aligned
    return value;
  }
};

}  // namespace corvane
