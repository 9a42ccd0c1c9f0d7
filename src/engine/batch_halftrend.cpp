// halftrend in batch: tema3 of the highs and lows (in lanes for a SIMD group), then each series'
// bars through the kernel's step, the windows stepped by WindowExtreme.
#include "engine/batch_drivers.hpp"
#include "engine/batch_lanes.hpp"
#include "frame/arrays.hpp"
#include "kernels/ewma.hpp"
#include "kernels/halftrend.hpp"
#include "kernels/sliding_extremes.hpp"

namespace corvane::engine::batch {

namespace k = corvane::kernels;

namespace {

void store_flag(const Row& r, int itemsize, int64_t i, bool value) noexcept {
  write_flag(r.data + i * r.stride, itemsize == 8, value);
}

// One series' bars, with highma and lowma already smoothed (read through their own strides). A
// window whose extreme is not exactly known asks `inexact(max?, start, stop, value)`; when that
// returns false the series is abandoned (false).
template <int Width, class Inexact>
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
  k::WindowExtreme<true, Width> highest(amplitude);
  k::WindowExtreme<false, Width> lowest(amplitude);
  auto high_at = [high](int64_t k) { return load<float>(high, k); };
  auto low_at = [low](int64_t k) { return load<float>(low, k); };
  k::HalfTrendState state;
  for (int64_t i = 0; i < n; ++i) {
    const float h = load<float>(high, i), lo_value = load<float>(low, i), t = load<float>(tr, i);
    const bool growing = i < amplitude;
    const int64_t start = growing ? 0 : i + 1 - amplitude;
    float high_price = 0.0f, low_price = 0.0f;
    const bool high_exact = highest.step(high_at, i, high_price);
    const bool low_exact = lowest.step(low_at, i, low_price);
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

thread_local std::vector<float> scratch_smooth;

}  // namespace

// One unit of halftrend: tema3 of the highs and lows (in lanes for a group), then each series' bars.
// Series with an inexact window are marked for `redo`.
void halftrend_unit(const HalftrendSets& sets, const Plan& plan, const Unit& unit, int32_t amplitude,
                    double channel_deviation, std::vector<uint8_t>& redo) {
  const int64_t n = sets.high[plan.order[unit.first]].length;
  const uint32_t count = unit.count;
  if (count == kLanes && amplitude <= kLaneWindowsUpTo && sets.dev == nullptr) {
    HalftrendLaneRows rows;
    rows.flag_size = sets.buy.itemsize();
    for (uint32_t l = 0; l < kLanes; ++l) {
      const uint32_t s = plan.order[unit.first + l];
      rows.high[l] = &sets.high[s];
      rows.low[l] = &sets.low[s];
      rows.close[l] = &sets.close[s];
      rows.tr[l] = &sets.tr[s];
      rows.line[l] = &sets.line[s];
      rows.atr_high[l] = &sets.atr_high[s];
      rows.atr_low[l] = &sets.atr_low[s];
      rows.arrow_up[l] = &sets.arrow_up[s];
      rows.arrow_down[l] = &sets.arrow_down[s];
      rows.buy[l] = &sets.buy[s];
      rows.sell[l] = &sets.sell[s];
    }
    const uint32_t inexact = halftrend_lanes(rows, n, amplitude, static_cast<float>(channel_deviation));
    for (uint32_t l = 0; l < kLanes; ++l) {
      if (inexact >> l & 1u) redo[plan.order[unit.first + l]] = 1;
    }
    return;
  }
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
    const bool done = k::with_scanned_width(amplitude, [&](auto width) {
      return halftrend_row<width()>(sets, s, smooth_rows[l], smooth_rows[count + l], amplitude, deviation,
                                    [](bool, int64_t, int64_t, float&) { return false; });
    });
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
    Ref extreme = check(PyObject_CallFunctionObjArgs(is_max ? numpy_functions().max : numpy_functions().min, window.get(), nullptr));
    const double d = PyFloat_AsDouble(extreme.get());
    if (d == -1.0 && PyErr_Occurred()) fail();
    value = static_cast<float>(d);
    return true;
  };
  halftrend_row<0>(sets, s, highma, lowma, amplitude, static_cast<float>(channel_deviation), reduce);
}

}  // namespace corvane::engine::batch
