// halftrend: the window extremes, the trend state machine, the line with its channel and arrows,
// and the buy and sell signals.
#include "indicators/indicators.hpp"
#include "kernels/halftrend.hpp"
#include "kernels/sliding_extremes.hpp"
#include "module/frame.hpp"
#include "module/numpy_fast.hpp"

#include <optional>

namespace corvane {
using kernels::WindowExtreme;
namespace fp = kernels::fp;

namespace {

constexpr Param halftrend_params[] = {{"high", Kind::Array},
                                      {"low", Kind::Array},
                                      {"close", Kind::Array},
                                      {"tr", Kind::Array},
                                      {"amplitude", Kind::Int, 0.0, 2},
                                      {"channel_deviation", Kind::Double, 2.0, 0}};

// Carried values keep their exact bits (NaN payloads, negative zero).
template <class To, class From>
void copy_bits(const To& to, Py_ssize_t i, const From& from, Py_ssize_t j) noexcept {
  std::memcpy(to.address(i), from.address(j), sizeof(float32_t));
}

// The result dict, built fresh with its seven entries in this order.
Ref result_dict(PyObject* line, PyObject* atr_high, PyObject* atr_low, PyObject* arrow_up, PyObject* arrow_down,
                PyObject* buy, PyObject* sell) {
  Ref htdf = check(PyDict_New());
  set_item(htdf.get(), names().halftrend, line);
  set_item(htdf.get(), names().atrHigh, atr_high);
  set_item(htdf.get(), names().atrLow, atr_low);
  set_item(htdf.get(), names().arrowUp, arrow_up);
  set_item(htdf.get(), names().arrowDown, arrow_down);
  set_item(htdf.get(), names().buy, buy);
  set_item(htdf.get(), names().sell, sell);
  return htdf;
}

// A working array np.zeros(n, dtype=np.<dtype>) with its writable view, checked to hold n elements.
template <class T>
struct ZeroArray {
  ZeroArray(int32_t n, PyObject* dtype_name, const char* what, Loc where = Loc::current())
      : object(numpy_array(names().zeros, n, dtype_name, where)), view(object.get(), where) {
    view.require(n, what, where);
  }
  Ref object;
  View<T, 1> view;
};

constexpr int64_t kFromFirstBar = -1;

// np.<reduction>(series[start:stop]) (start None from the first bar), rounded to float32 for storing.
float32_t window_extreme(PyObject* reduction_name, PyObject* series, int64_t start, int64_t stop) {
  Ref reduction = getattr(CORVANE_GLOBAL(np).get(), reduction_name);
  Ref start_obj = start == kFromFirstBar ? Ref::borrow(Py_None) : py_int(start);
  Ref stop_obj = py_int(stop);
  Ref window_slice = py_slice(start_obj.get(), stop_obj.get(), nullptr);
  Ref window = get_item(series, window_slice.get());
  Ref extreme = call(reduction.get(), {window.get()});
  return static_cast<float32_t>(to_double(extreme.get()));
}

// True when np.max and np.min, looked up now, are NumPy's own and the series are plain float32
// arrays: the window extremes can then be found natively with the same bits (nothing observable
// happens in a lookup on the numpy module itself).
bool np_max_and_min_are_numpys_on_plain_series(PyObject* high_obj, PyObject* low_obj) {
  const NumpyFunctions& numpy = numpy_functions();
  return is_plain_float32_vector(high_obj) && is_plain_float32_vector(low_obj) &&
         numpy_attributes_are_numpys(CORVANE_GLOBAL(np).get(), {{names().max, numpy.max}, {names().min, numpy.min}});
}

// The window extremes, natively; windows NumPy must decide (a NaN, or a zero extreme) are reduced by
// NumPy as in the literal loops.
void native_window_extremes(const View<const float32_t, 1>& high, const View<const float32_t, 1>& low,
                            PyObject* high_obj, PyObject* low_obj, int32_t amplitude, int32_t n,
                            const View<float32_t, 1>& high_price, const View<float32_t, 1>& low_price) {
  WindowExtreme<true> highest(amplitude);
  WindowExtreme<false> lowest(amplitude);
  auto high_at = [&](int64_t k) { return high[static_cast<Py_ssize_t>(k)]; };
  auto low_at = [&](int64_t k) { return low[static_cast<Py_ssize_t>(k)]; };
  for (int32_t i = 0; i < n; ++i) {
    const int64_t slice_start = i < amplitude ? kFromFirstBar : int64_t{i} + 1 - amplitude;
    float32_t value;
    high_price.set(i, highest.step(high_at, i, value) ? value
                                                      : window_extreme(names().max, high_obj, slice_start, int64_t{i} + 1));
    low_price.set(i, lowest.step(low_at, i, value) ? value
                                                   : window_extreme(names().min, low_obj, slice_start, int64_t{i} + 1));
  }
}

// True when every NumPy function the body calls is NumPy's own, tema3 is the module's own and the
// bars are plain float32 arrays: then no call between the channel products and the results has an
// effect beyond its value, and the bars can be run as one pass that keeps only the results.
bool whole_pass_functions_are_own(PyObject* high_obj, PyObject* low_obj) {
  const NumpyFunctions& numpy = numpy_functions();
  if (!is_plain_float32_vector(high_obj) || !is_plain_float32_vector(low_obj)) return false;
  if (CORVANE_GLOBAL(tema3).get() != state().functions[kTema3]) return false;
  return numpy_attributes_are_numpys(
      CORVANE_GLOBAL(np).get(),
      {{names().empty_like, numpy.empty_like}, {names().max, numpy.max}, {names().min, numpy.min},
       {names().zeros, numpy.zeros}, {names().where, numpy.where}, {names().roll, numpy.roll},
       {names().int32, numpy.int32}, {names().float32, numpy.float32}});
}

// tema3(series, 2 * amplitude) through the namespace, checked as a float32 series of n bars.
Ref smoothed(PyObject* series, int32_t amplitude, int32_t n, const char* what) {
  Ref tema3_fn = CORVANE_GLOBAL(tema3);
  Ref length = py_int(int64_t{2} * amplitude);
  Ref result = call(tema3_fn.get(), {series, length.get()});
  result_type_test(result.get());
  View<const float32_t, 1>(result.get()).require(n, what);
  return result;
}

// The window extremes of bar i, found natively; windows NumPy must decide (a NaN, or a zero extreme)
// are reduced by NumPy, with the interpreter lock taken back for the call.
class WindowExtremes {
 public:
  WindowExtremes(const View<const float32_t, 1>& high, const View<const float32_t, 1>& low, PyObject* high_obj,
                 PyObject* low_obj, int32_t amplitude)
      : high_(high.elements()), low_(low.elements()), high_obj_(high_obj), low_obj_(low_obj), amplitude_(amplitude),
        highest_(amplitude), lowest_(amplitude) {}

  [[gnu::always_inline]] void at(int32_t i, WithoutGil& gil, float32_t& high_price, float32_t& low_price) {
    const bool growing = i < amplitude_;
    const int64_t start = growing ? 0 : int64_t{i} + 1 - amplitude_;
    const bool high_exact = highest_.step([&](int64_t k) { return high_[k]; }, i, high_price);
    const bool low_exact = lowest_.step([&](int64_t k) { return low_[k]; }, i, low_price);
    if (high_exact && low_exact) [[likely]] return;
    reduce_by_numpy(i, growing ? kFromFirstBar : start, gil, high_exact, low_exact, high_price, low_price);
  }

  // Every bar's extremes at once when the windows are scanned, the series are contiguous and hold
  // no NaN; false (nothing written) otherwise. Zero extremes are still reduced by NumPy, in bar order.
  bool all(int32_t n, WithoutGil& gil, const View<float32_t, 1>::Elements& high_price,
           const View<float32_t, 1>::Elements& low_price) {
    if (!highest_.scans() || !contiguous(high_.base, high_.stride0) || !contiguous(low_.base, low_.stride0) ||
        !contiguous(high_price.base, high_price.stride0) || !contiguous(low_price.base, low_price.stride0)) {
      return false;
    }
    const auto* high = reinterpret_cast<const float32_t*>(high_.base);
    const auto* low = reinterpret_cast<const float32_t*>(low_.base);
    if (!kernels::none_nan(high, n) || !kernels::none_nan(low, n)) return false;
    auto* highest = reinterpret_cast<float32_t*>(high_price.base);
    auto* lowest = reinterpret_cast<float32_t*>(low_price.base);
    kernels::window_extremes_without_nan<true>(high, n, amplitude_, highest);
    kernels::window_extremes_without_nan<false>(low, n, amplitude_, lowest);
    for (int32_t i = 0; i < n; ++i) {
      const bool high_exact = highest[i] != 0.0f, low_exact = lowest[i] != 0.0f;
      if (high_exact && low_exact) [[likely]] continue;
      const int64_t slice_start = i < amplitude_ ? kFromFirstBar : int64_t{i} + 1 - amplitude_;
      reduce_by_numpy(i, slice_start, gil, high_exact, low_exact, highest[i], lowest[i]);
    }
    return true;
  }

 private:
  static bool contiguous(const char* base, Py_ssize_t stride) noexcept {
    return stride == sizeof(float32_t) && reinterpret_cast<uintptr_t>(base) % alignof(float32_t) == 0;
  }

  // Kept out of line: the bar loop stays small enough to be compiled as one body.
  [[gnu::noinline, gnu::cold]] void reduce_by_numpy(int32_t i, int64_t slice_start, WithoutGil& gil, bool high_exact,
                                                    bool low_exact, float32_t& high_price, float32_t& low_price) {
    gil.locked([&] {
      if (!high_exact) high_price = window_extreme(names().max, high_obj_, slice_start, int64_t{i} + 1);
      if (!low_exact) low_price = window_extreme(names().min, low_obj_, slice_start, int64_t{i} + 1);
    });
  }

  View<const float32_t, 1>::Elements high_, low_;
  PyObject* high_obj_;
  PyObject* low_obj_;
  int32_t amplitude_;
  WindowExtreme<true> highest_;
  WindowExtreme<false> lowest_;
};

// tema3(high) and tema3(low) as one loop of two independent chains, written to `highma` and `lowma`;
// false when tema3 itself must be called (a NaN input, or a flag its combination would report).
// Runs without the interpreter lock.
bool smoothed_together(const View<const float32_t, 1>& high, const View<const float32_t, 1>& low, int32_t amplitude,
                       int32_t n, const View<float32_t, 1>& highma, const View<float32_t, 1>& lowma) {
  const double alpha = kernels::ema2_alpha(static_cast<double>(int64_t{2} * amplitude));
  const auto high_e = high.elements();
  const auto low_e = low.elements();
  const auto highma_e = highma.elements();
  const auto lowma_e = lowma.elements();
  FpFlagsWatch watch;
  const bool whole = kernels::tema3_sweep<2>(
      n, alpha, [&](int lane, int64_t i) { return lane == 0 ? high_e[i] : low_e[i]; },
      [&](int lane, int64_t i, float32_t v) { lane == 0 ? highma_e.set(i, v) : lowma_e.set(i, v); });
  return whole && !watch.raised();
}

// The step-by-step body as one pass over the bars: the window extremes, trend state, line, channel
// and arrows of bar i need only bar i - 1, so the working arrays are not made; the results get the
// same bits, and the NaN or zero windows are still reduced by NumPy.
Ref halftrend_in_one_pass(const View<const float32_t, 1>& high, const View<const float32_t, 1>& low,
                          const View<const float32_t, 1>& close, const View<const float32_t, 1>& tr,
                          const View<const float32_t, 1>& atr2, const View<const float32_t, 1>& dev,
                          PyObject* high_obj, PyObject* low_obj, int32_t amplitude, int32_t n) {
  Ref line_obj = new_array({n}, NPY_FLOAT);
  Ref atr_high_obj = new_array({n}, NPY_FLOAT);
  Ref atr_low_obj = new_array({n}, NPY_FLOAT);
  Ref arrow_up_obj = new_array({n}, NPY_FLOAT);
  Ref arrow_down_obj = new_array({n}, NPY_FLOAT);
  FlagArray buy(n), sell(n);
  View<float32_t, 1> line(line_obj.get()), atr_high(atr_high_obj.get()), atr_low(atr_low_obj.get()),
      arrow_up(arrow_up_obj.get()), arrow_down(arrow_down_obj.get());

  // One stretch without the interpreter lock for the smoothing and the bars; it is taken back only
  // where NumPy or tema3 must be called.
  WindowExtremes extremes(high, low, high_obj, low_obj, amplitude);
  kernels::HalfTrendState state;
  Ref highma_obj, lowma_obj;
  std::optional<View<const float32_t, 1>> highma, lowma;
  const bool one_sweep = tema3_is_one_sweep();
  {
    WithoutGil unlocked(n >= kUnlockFrom);

    // The smoothed prices of bar i are read before bar i's line and lower channel value are written,
    // so those two results hold them until then; tema3 is called only when it must be.
    View<const float32_t, 1>::Elements highma_e{}, lowma_e{};
    if (one_sweep && smoothed_together(high, low, amplitude, n, line, atr_low)) {
      highma_e = {line.base(), line.stride(), 0};
      lowma_e = {atr_low.base(), atr_low.stride(), 0};
    } else {
      unlocked.locked([&] {
        highma_obj = smoothed(high_obj, amplitude, n, "the array tema3 returned for high");
        lowma_obj = smoothed(low_obj, amplitude, n, "the array tema3 returned for low");
        highma.emplace(highma_obj.get());
        lowma.emplace(lowma_obj.get());
      });
      highma_e = highma->elements();
      lowma_e = lowma->elements();
    }

    const auto high_e = high.elements();
    const auto low_e = low.elements();
    const auto close_e = close.elements();
    const auto tr_e = tr.elements();
    const auto atr2_e = atr2.elements();
    const auto dev_e = dev.elements();
    const auto line_e = line.elements();
    const auto atr_high_e = atr_high.elements();
    const auto atr_low_e = atr_low.elements();
    const auto arrow_up_e = arrow_up.elements();
    const auto arrow_down_e = arrow_down.elements();

    // The window extremes first, in a loop of their own (small and predictable, where the bar loop
    // branches on the data); the arrows of bar i are written only after bar i's extremes are read.
    if (!extremes.all(n, unlocked, arrow_up_e, arrow_down_e)) {
      for (int32_t i = 0; i < n; ++i) {
        float32_t high_price, low_price;
        extremes.at(i, unlocked, high_price, low_price);
        arrow_up_e.set(i, high_price);
        arrow_down_e.set(i, low_price);
      }
    }

    auto bar = [&](int32_t i) __attribute__((always_inline)) {
      kernels::HalfTrendBar b;
      b.high = high_e[i];
      b.low = low_e[i];
      b.close = close_e[i];
      b.atr2 = atr2_e[i];
      b.dev = dev_e[i];
      b.highma = highma_e[i];
      b.lowma = lowma_e[i];
      b.high_price = arrow_up_e[i];
      b.low_price = arrow_down_e[i];
      return b;
    };

    const kernels::HalfTrendOut first = kernels::halftrend_first(state, bar(0), tr_e[0]);
    line_e.set(0, first.line);
    atr_high_e.set(0, first.atr_high);
    atr_low_e.set(0, first.atr_low);
    arrow_up_e.set(0, 0.0f);
    arrow_down_e.set(0, 0.0f);
    sell.set(0, false);
    for (int32_t i = 1; i < n; ++i) {
      const kernels::HalfTrendOut out = kernels::halftrend_next(state, bar(i));
      line_e.set(i, out.line);
      atr_high_e.set(i, out.atr_high);
      atr_low_e.set(i, out.atr_low);
      arrow_up_e.set(i, out.arrow_up);
      arrow_down_e.set(i, out.arrow_down);
      buy.set(i, out.buy);
      sell.set(i, out.sell);
    }
  }
  buy.set(0, state.trend == 1);  // bar 0 compares with the last bar, as np.roll wraps around

  return result_dict(line_obj.get(), atr_high_obj.get(), atr_low_obj.get(), arrow_up_obj.get(),
                     arrow_down_obj.get(), buy.object(), sell.object());
}

// np.where((trend == now) & (np.roll(trend, 1) == before), 1, 0): 1 where the trend has just
// changed from `before` to `now`; bar 0 compares with the last bar, as roll wraps around.
Ref signal(PyObject* trend, long now, long before) {
  Ref where_fn = getattr(CORVANE_GLOBAL(np).get(), names().where);
  Ref is_now = equals_small_int(trend, now);
  Ref roll = getattr(CORVANE_GLOBAL(np).get(), names().roll);
  Ref rolled = call(roll.get(), {trend, constants().int_1});
  Ref was_before = equals_small_int(rolled.get(), before);
  Ref mask = bit_and(is_now.get(), was_before.get());
  return call(where_fn.get(), {mask.get(), constants().int_1, constants().int_0});
}

Ref halftrend(PyObject* high_obj, PyObject* low_obj, PyObject* close_obj, PyObject* tr_obj, int32_t amplitude,
              double channel_deviation) {
  require_array(high_obj, "halftrend", "high");
  require_array(low_obj, "halftrend", "low");
  require_array(close_obj, "halftrend", "close");
  require_array(tr_obj, "halftrend", "tr");

  View<const float32_t, 1> high(high_obj);
  View<const float32_t, 1> low(low_obj);
  View<const float32_t, 1> close(close_obj);
  View<const float32_t, 1> tr(tr_obj);
  const int32_t n = length32(high.extent(), "high");

  // The window loops are built for 1 <= amplitude <= n; these inputs would index outside the arrays.
  // (amplitude 0 with bars, and no bars with amplitude >= 1, are left to NumPy's empty reduction.)
  if (amplitude < 0) {
    raise_format(PyExc_ValueError, "amplitude must not be negative (got %d)", amplitude);
  }
  if (n >= 1 && amplitude > n) {
    raise_format(PyExc_ValueError, "amplitude %d exceeds the %d bars of high", amplitude, n);
  }
  if (n == 0 && amplitude == 0) {
    raise(PyExc_ValueError, "amplitude 0 on an empty series: the windows need at least one bar");
  }
  low.require(n, "low");
  close.require(n, "close");
  tr.require(n, "tr");

  // Channel quantities.
  Ref atr2_obj = multiply(tr_obj, constants().float_0_5);
  result_type_test(atr2_obj.get());
  View<const float32_t, 1> atr2(atr2_obj.get());
  atr2.require(n, "tr * 0.5");
  Ref deviation = py_float(channel_deviation);
  Ref dev_obj = multiply(deviation.get(), atr2_obj.get());
  result_type_test(dev_obj.get());
  View<const float32_t, 1> dev(dev_obj.get());
  dev.require(n, "channel_deviation * atr2");

  if (n >= 1 && amplitude >= 1 && whole_pass_functions_are_own(high_obj, low_obj)) {
    return halftrend_in_one_pass(high, low, close, tr, atr2, dev, high_obj, low_obj, amplitude, n);
  }

  // Window extremes: the highest high and lowest low of the amplitude bars ending at each bar.
  Ref empty_like = getattr(CORVANE_GLOBAL(np).get(), names().empty_like);
  Ref high_price_obj = call(empty_like.get(), {high_obj});
  result_type_test(high_price_obj.get());
  View<float32_t, 1> high_price(high_price_obj.get());
  high_price.require(n, "the array np.empty_like returned for high");
  empty_like = getattr(CORVANE_GLOBAL(np).get(), names().empty_like);
  Ref low_price_obj = call(empty_like.get(), {low_obj});
  result_type_test(low_price_obj.get());
  View<float32_t, 1> low_price(low_price_obj.get());
  low_price.require(n, "the array np.empty_like returned for low");

  if (n >= 1 && amplitude >= 1 && np_max_and_min_are_numpys_on_plain_series(high_obj, low_obj)) {
    native_window_extremes(high, low, high_obj, low_obj, amplitude, n, high_price, low_price);
  } else {
    for (int32_t i = 0; i < amplitude; ++i) {  // windows growing from the first bar
      const float32_t highest = window_extreme(names().max, high_obj, kFromFirstBar, int64_t{i} + 1);
      // Past the end only with no bars, where NumPy raised unless np.max was rebound to accept it.
      high_price.require(int64_t{i} + 1, "the array np.empty_like returned for high");
      high_price.set(i, highest);
      const float32_t lowest = window_extreme(names().min, low_obj, kFromFirstBar, int64_t{i} + 1);
      low_price.require(int64_t{i} + 1, "the array np.empty_like returned for low");
      low_price.set(i, lowest);
    }
    if (amplitude < n) {
      for (int32_t i = amplitude; i < n; ++i) {
        const int64_t start = int64_t{i} + 1 - amplitude;
        high_price.set(i, window_extreme(names().max, high_obj, start, int64_t{i} + 1));
        low_price.set(i, window_extreme(names().min, low_obj, start, int64_t{i} + 1));
      }
    }
  }

  // Smoothed prices.
  Ref tema3_fn = CORVANE_GLOBAL(tema3);
  Ref tema_length = py_int(int64_t{2} * amplitude);
  Ref highma_obj = call(tema3_fn.get(), {high_obj, tema_length.get()});
  result_type_test(highma_obj.get());
  View<const float32_t, 1> highma(highma_obj.get());
  highma.require(n, "the array tema3 returned for high");
  tema3_fn = CORVANE_GLOBAL(tema3);
  tema_length = py_int(int64_t{2} * amplitude);
  Ref lowma_obj = call(tema3_fn.get(), {low_obj, tema_length.get()});
  result_type_test(lowma_obj.get());
  View<const float32_t, 1> lowma(lowma_obj.get());
  lowma.require(n, "the array tema3 returned for low");

  // State arrays.
  ZeroArray<int32_t> trend_array(n, names().int32, "the array np.zeros returned for trend");
  auto& [trend_obj, trend] = trend_array;
  ZeroArray<int32_t> next_trend_array(n, names().int32, "the array np.zeros returned for next_trend");
  auto& [next_trend_obj, next_trend] = next_trend_array;
  ZeroArray<float32_t> max_low_price_array(n, names().float32, "the array np.zeros returned for max_low_price");
  auto& [max_low_price_obj, max_low_price] = max_low_price_array;
  ZeroArray<float32_t> min_high_price_array(n, names().float32, "the array np.zeros returned for min_high_price");
  auto& [min_high_price_obj, min_high_price] = min_high_price_array;

  const auto high_e = high.elements();
  const auto low_e = low.elements();
  const auto close_e = close.elements();
  const auto low_price_e = low_price.elements();
  const auto high_price_e = high_price.elements();
  const auto highma_e = highma.elements();
  const auto lowma_e = lowma.elements();
  const auto trend_e = trend.elements();
  const auto next_trend_e = next_trend.elements();
  const auto max_low_price_e = max_low_price.elements();
  const auto min_high_price_e = min_high_price.elements();
  // Trend state machine: next_trend 1 awaits a switch down, 0 a switch up. Strict float32
  // comparisons, false on NaN; the running extremes carry the previous bar's window extremes.
  if (n >= 1) {
    copy_bits(max_low_price_e, 0, low_e, 0);
    copy_bits(min_high_price_e, 0, high_e, 0);
  }
  {
    WithoutGil unlocked(n >= kUnlockFrom);  // the loop touches only the views
    for (int32_t i = 1; i < n; ++i) {
      if (next_trend_e[i - 1] == 1) {
        if (max_low_price_e[i - 1] > low_price_e[i - 1]) {
          copy_bits(max_low_price_e, i, max_low_price_e, i - 1);
        } else {
          copy_bits(max_low_price_e, i, low_price_e, i - 1);
        }
        if (max_low_price_e[i] > highma_e[i] && low_e[i - 1] > close_e[i]) {
          trend_e.set(i, 1);
          next_trend_e.set(i, 0);
          copy_bits(min_high_price_e, i, high_price_e, i);
        } else {
          trend_e.set(i, trend_e[i - 1]);
          next_trend_e.set(i, next_trend_e[i - 1]);
          copy_bits(min_high_price_e, i, min_high_price_e, i - 1);
        }
      } else {
        if (high_price_e[i - 1] > min_high_price_e[i - 1]) {
          copy_bits(min_high_price_e, i, min_high_price_e, i - 1);
        } else {
          copy_bits(min_high_price_e, i, high_price_e, i - 1);
        }
        if (lowma_e[i] > min_high_price_e[i] && close_e[i] > high_e[i - 1]) {
          trend_e.set(i, 0);
          next_trend_e.set(i, 1);
          copy_bits(max_low_price_e, i, low_price_e, i);
        } else {
          trend_e.set(i, trend_e[i - 1]);
          next_trend_e.set(i, next_trend_e[i - 1]);
          copy_bits(max_low_price_e, i, max_low_price_e, i - 1);
        }
      }
    }
  }

  // Line, channel and arrows.
  ZeroArray<float32_t> up_array(n, names().float32, "the array np.zeros returned for up");
  auto& [up_obj, up] = up_array;
  ZeroArray<float32_t> down_array(n, names().float32, "the array np.zeros returned for down");
  auto& [down_obj, down] = down_array;
  ZeroArray<float32_t> atr_high_array(n, names().float32, "the array np.zeros returned for atr_high");
  auto& [atr_high_obj, atr_high] = atr_high_array;
  ZeroArray<float32_t> atr_low_array(n, names().float32, "the array np.zeros returned for atr_low");
  auto& [atr_low_obj, atr_low] = atr_low_array;
  ZeroArray<float32_t> arrow_up_array(n, names().float32, "the array np.zeros returned for arrow_up");
  auto& [arrow_up_obj, arrow_up] = arrow_up_array;
  ZeroArray<float32_t> arrow_down_array(n, names().float32, "the array np.zeros returned for arrow_down");
  auto& [arrow_down_obj, arrow_down] = arrow_down_array;

  const auto up_e = up.elements();
  const auto down_e = down.elements();
  const auto atr_high_e = atr_high.elements();
  const auto atr_low_e = atr_low.elements();
  const auto arrow_up_e = arrow_up.elements();
  const auto arrow_down_e = arrow_down.elements();
  const auto tr_e = tr.elements();
  const auto atr2_e = atr2.elements();
  const auto dev_e = dev.elements();
  if (n >= 1) {
    copy_bits(up_e, 0, max_low_price_e, 0);
    copy_bits(down_e, 0, min_high_price_e, 0);
    copy_bits(atr_high_e, 0, tr_e, 0);  // the first channel value is tr itself, not a band
    copy_bits(atr_low_e, 0, tr_e, 0);
  }
  {
    WithoutGil unlocked(n >= kUnlockFrom);  // the loop touches only the views
    for (int32_t i = 1; i < n; ++i) {
      if (trend_e[i] == 0) {
        if (trend_e[i - 1] != 0) {  // just switched up: start from the down line
          copy_bits(up_e, i, down_e, i - 1);
          arrow_up_e.set(i, fp::sub(up_e[i], atr2_e[i]));
        } else if (up_e[i - 1] > max_low_price_e[i - 1]) {  // the ratchet only rises
          copy_bits(up_e, i, up_e, i - 1);
        } else {
          copy_bits(up_e, i, max_low_price_e, i - 1);
        }
        atr_high_e.set(i, fp::add(up_e[i], dev_e[i]));
        atr_low_e.set(i, fp::sub(up_e[i], dev_e[i]));
      } else {
        if (trend_e[i - 1] != 1) {  // just switched down: start from the up line
          copy_bits(down_e, i, up_e, i - 1);
          arrow_down_e.set(i, fp::add(down_e[i], atr2_e[i]));
        } else if (min_high_price_e[i - 1] > down_e[i - 1]) {  // the ratchet only falls
          copy_bits(down_e, i, down_e, i - 1);
        } else {
          copy_bits(down_e, i, min_high_price_e, i - 1);
        }
        atr_high_e.set(i, fp::add(down_e[i], dev_e[i]));
        atr_low_e.set(i, fp::sub(down_e[i], dev_e[i]));
      }
    }
  }

  // Results.
  Ref where_fn = getattr(CORVANE_GLOBAL(np).get(), names().where);
  Ref up_trend = equals_small_int(trend_obj.get(), 0);
  Ref line = call(where_fn.get(), {up_trend.get(), up_obj.get(), down_obj.get()});

  Ref buy = signal(trend_obj.get(), 0, 1);
  Ref sell = signal(trend_obj.get(), 1, 0);

  return result_dict(line.get(), atr_high_obj.get(), atr_low_obj.get(), arrow_up_obj.get(), arrow_down_obj.get(),
                     buy.get(), sell.get());
}

}  // namespace

Signature halftrend_signature{"halftrend", "corvane.halftrend", halftrend_params, 6, 4};

CORVANE_FASTCALL_ENTRY(halftrend) {
  (void)self;
  return enter(halftrend_signature, args, nargs, kwnames, [](const Bound& b) {
    return halftrend(b.object[0], b.object[1], b.object[2], b.object[3], b.integer[4], b.real[5]);
  });
}

}  // namespace corvane
