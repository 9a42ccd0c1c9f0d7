// The batch engine's per-indicator drivers: each runs one unit of series (a SIMD group or one
// series) through its kernels, reading and writing only the rows' memory. The entries in batch.cpp
// open the rows and hand the units to the threads.
#pragma once

#include "engine/batch_frame.hpp"
#include "kernels/ewma.hpp"

#include <cstdint>
#include <vector>

namespace corvane::engine::batch {

// ewma (alpha) or tema3 (length) of a unit's series.
void ewma_unit(const Plan& plan, const Unit& unit, const Rows& in, const Rows& out, double alpha);
void tema3_unit(const Plan& plan, const Unit& unit, const Rows& in, const Rows& out, double length);
// tema3 of one series on the scalar kernel.
void tema3_row(const Row in, const Row out, double length) noexcept;
// tema3 of a series whose combination NumPy decides between two NaNs position by position, as the
// module leaves it to NumPy (see kernels::tema3_combine_as).
void tema3_row_as(const Row in, const Row out, const kernels::Tema3& tema3, const std::vector<bool>& subtract_keeps_first,
                  const std::vector<bool>& add_keeps_first) noexcept;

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

// ema of one series: the means of its windows (np.dot with the weights).
void ema_row(const Row x, const Row out, const Weights& w);
// range_size of one series, with the two weight vectors of its smoothings.
void range_size_row(const Row in, const Row out, const Weights& w1, const Weights& w2, double multiplier);
// range_filter of a unit's series with their given ranges, or (swing) with ranges from range_size.
void range_filter_unit(const Plan& plan, const Unit& unit, const Rows& x, const Rows& r, const Rows& hi,
                       const Rows& lo, const Rows& filt);
void swing_unit(const Plan& plan, const Unit& unit, const Rows& x, const Weights& w1, const Weights& w2,
                double multiplier, const Rows& hi, const Rows& lo, const Rows& filt);

struct HalftrendSets {
  Rows high, low, close, tr;
  Rows line, atr_high, atr_low, arrow_up, arrow_down, buy, sell;
  const Rows* dev;  // channel_deviation * atr2 as NumPy made it, or null: computed here
};

// One unit of halftrend; a series with a window NumPy must reduce (a NaN or a zero extreme) is
// marked in `redo` and left for halftrend_redo, which needs the interpreter lock.
void halftrend_unit(const HalftrendSets& sets, const Plan& plan, const Unit& unit, int32_t amplitude,
                    double channel_deviation, std::vector<uint8_t>& redo);
void halftrend_redo(const HalftrendSets& sets, size_t s, int32_t amplitude, double channel_deviation);

}  // namespace corvane::engine::batch
