// The eight stream indicators: parameters, per-symbol state, the bar step, and the saved form of the
// state. Each step is the kernel the module's own loops use, so every bar gets the module's bits.
#pragma once

#include "kernels/ewma.hpp"
#include "engine/stream_support.hpp"
#include "kernels/ewma.hpp"
#include "kernels/fp.hpp"
#include "kernels/halftrend.hpp"
#include "kernels/kernel_api.hpp"
#include "kernels/range_filter.hpp"
#include "kernels/sliding_extremes.hpp"
#include "kernels/window_dot.hpp"

#include <algorithm>
#include <limits>

namespace corvane::engine::batch {
bool use_avx2() noexcept;  // engine/batch_frame.hpp
}  // namespace corvane::engine::batch

namespace corvane::engine::stream {

// ---- Parameters ------------------------------------------------------------------------------

using ParamSpec = kernels::KernelParam;
// Converted constructor parameters, in the order of their ParamSpec table.
using ParamValues = kernels::KernelArgs;

// Called from Params constructors, before a State is sized from the value, so a bad length never
// reaches a window's allocation.
[[noreturn]] inline void bad_parameter(const char* type_name, const char* message) {
  raise_format(PyExc_ValueError, "%s: %s", type_name, message);
}

// ---- Outputs -------------------------------------------------------------------------------

template <class E>
struct ScalarOut {
  E value;
  bool has = true;  // false while an equal-weight window is not yet full
};
using kernels::HalfTrendOut;
using kernels::RangeRow;

// Stands in for the prepare result of steps that have nothing to hand on to commit.
struct NoPrep {};

// Bytes one symbol's saved state takes: `least` with its windows empty, `most` with them full.
struct SavedSize {
  int64_t least, most;
};

// The steps that cannot fail: prepare does nothing, commit is the step.
template <class Derived>
struct InfallibleStep {
  using Prep = NoPrep;
  // Such a step can be committed without a way back, because nothing before commit touches the
  // state.
  static constexpr bool kMayFail = false;
  template <class P, class S, class E>
  static void prepare(const P&, S&, const E*, Prep&) noexcept {}
  template <class P, class S>
  static void unprepare(const P&, S&) noexcept {}
};

// ---- Exponential family ---------------------------------------------------------------------

struct EwmaState {
  int64_t bars = 0;
  kernels::EwmaState s;
  void save(Writer& w) const {
    w.put(bars);
    w.put(s.value);
  }
  void load(Reader& r) {
    bars = r.bars();
    s.value = r.get<float>();
    s.started = bars > 0;
  }
};

struct EwmaK : InfallibleStep<EwmaK> {
  static constexpr const char* kName = "Ewma";
  using Elem = float;
  static constexpr int kInputs = 1;
  static constexpr const char* kInputNames[] = {"series"};
  static constexpr ParamSpec kParams[] = {{"alpha", false, false, 0}};
  static constexpr int kParamCount = 1;
  using Out = ScalarOut<float>;
  struct Params {
    ParamValues values;
    kernels::Ewma kernel;
    explicit Params(const ParamValues& v) : values(v), kernel(v.real[0]) {}
  };
  struct State : EwmaState {
    // Templated on the parameter type so that Ema2K can use this State with its own Params;
    // nothing in the state depends on them.
    template <class P>
    explicit State(const P&) {}
  };
  static SavedSize saved_size(const Params&) noexcept { return {12, 12}; }
  static void commit(const Params& p, State& s, const float* in, const Prep&, Out& out) noexcept {
    out.value = p.kernel.step<kernels::fp::Ordered>(s.s, in[0]);
    s.bars = add_bars(s.bars, 1);
  }
};

struct Ema2K : InfallibleStep<Ema2K> {
  static constexpr const char* kName = "Ema2";
  using Elem = float;
  static constexpr int kInputs = 1;
  static constexpr const char* kInputNames[] = {"source"};
  static constexpr ParamSpec kParams[] = {{"length", false, false, 0}};
  static constexpr int kParamCount = 1;
  using Out = ScalarOut<float>;
  struct Params {
    ParamValues values;
    kernels::Ewma kernel;
    // Differs from EwmaK only here: the length is turned into an alpha once, and from then on both
    // run the same kernel step.
    explicit Params(const ParamValues& v) : values(v), kernel(kernels::ema2_alpha(v.real[0])) {}
  };
  using State = EwmaK::State;
  static SavedSize saved_size(const Params&) noexcept { return {12, 12}; }
  static void commit(const Params& p, State& s, const float* in, const Prep&, Out& out) noexcept {
    out.value = p.kernel.step<kernels::fp::Ordered>(s.s, in[0]);
    s.bars = add_bars(s.bars, 1);
  }
};

struct Tema3K : InfallibleStep<Tema3K> {
  static constexpr const char* kName = "Tema3";
  using Elem = float;
  static constexpr int kInputs = 1;
  static constexpr const char* kInputNames[] = {"source"};
  static constexpr ParamSpec kParams[] = {{"length", false, false, 0}};
  static constexpr int kParamCount = 1;
  using Out = ScalarOut<float>;
  struct Params {
    ParamValues values;
    kernels::Tema3 kernel;
    explicit Params(const ParamValues& v) : values(v), kernel(v.real[0]) {}
  };
  struct State {
    int64_t bars = 0;
    kernels::Tema3State s;
    explicit State(const Params&) {}
    void save(Writer& w) const {
      w.put(bars);
      w.put(s.e1.value);
      w.put(s.e2.value);
      w.put(s.e3.value);
    }
    void load(Reader& r) {
      bars = r.bars();
      s.e1.value = r.get<float>();
      s.e2.value = r.get<float>();
      s.e3.value = r.get<float>();
      s.e1.started = s.e2.started = s.e3.started = bars > 0;
    }
  };
  static SavedSize saved_size(const Params&) noexcept { return {20, 20}; }
  static void commit(const Params& p, State& s, const float* in, const Prep&, Out& out) noexcept {
    out.value = p.kernel.step<kernels::fp::Ordered>(s.s, in[0]);
    s.bars = add_bars(s.bars, 1);
  }
};

// ---- Equal-weight windows -------------------------------------------------------------------

// The symbols of one tick that a lane commit takes at a time (kernels::dots_across sums their windows).
inline constexpr int64_t kLaneChunk = 256;

// np.dot of each window with the same weights, across the symbols of a tick: the bits window_dot
// gives each of them.
// With the AVX2 code forbidden (tests do that to check both ways give the same bits), one call each.
inline void window_dots_across(const double* const* windows, const double* weights, int64_t width, int64_t count,
                               double* out) noexcept {
  if (!batch::use_avx2()) {
    for (int64_t k = 0; k < count; ++k) out[k] = window_dot(windows[k], weights, width);
    return;
  }
  kernels::dots_across(numpy_functions().double_dot, windows, weights, width, count, out);
}

// np.ones(period) / period, element by element.
inline std::vector<double> equal_weights(int64_t period) {
  // The reciprocal is rounded once and repeated, so all weights are identical: period 4 gives four
  // times 0.25. The period must already be checked, as 0 would divide by zero and a negative one
  // would become a huge size.
  return std::vector<double>(static_cast<size_t>(period), 1.0 / static_cast<double>(period));
}

struct EmaK : InfallibleStep<EmaK> {
  static constexpr const char* kName = "Ema";
  using Elem = double;
  static constexpr int kInputs = 1;
  static constexpr const char* kInputNames[] = {"x"};
  static constexpr ParamSpec kParams[] = {{"period", true, false, 0}};
  static constexpr int kParamCount = 1;
  using Out = ScalarOut<double>;
  struct Params {
    ParamValues values;
    int64_t period;
    std::vector<double> weights;
    explicit Params(const ParamValues& v) : values(v), period(v.integer[0]) {
      // Checked before the weights are allocated, and before State builds a Window, whose ring
      // needs a width of at least 1.
      if (period < 1 || period > INT32_MAX) bad_parameter(kName, "period must be between 1 and 2147483647");
      weights = equal_weights(period);
    }
  };
  struct State {
    int64_t bars = 0;
    Window window;
    explicit State(const Params& p) : window(p.period) {}
    void save(Writer& w) const {
      w.put(bars);
      window.save(w);
    }
    void load(Reader& r) {
      bars = r.bars();
      window.load(r);
      if (window.count() != std::min(bars, window.width())) Reader::corrupt();
    }
  };
  static SavedSize saved_size(const Params& p) noexcept { return {16, 16 + 8 * p.period}; }
  static void commit(const Params& p, State& s, const double* in, const Prep&, Out& out) noexcept {
    s.window.push(in[0]);
    s.bars = add_bars(s.bars, 1);
    out.has = s.window.full();
    out.value = out.has ? window_dot(s.window.data(), p.weights.data(), p.period) : 0.0;
  }
  // A tick of many symbols: commit's steps, with the full windows summed across the symbols in lanes.
  static void commit_lanes(const Params& p, State* const* states, const double (*in)[1], int64_t m,
                           Out* outs) noexcept {
    const double* windows[kLaneChunk];
    int64_t which[kLaneChunk];
    double sums[kLaneChunk];
    int64_t full = 0;
    for (int64_t j = 0; j < m; ++j) {
      State& s = *states[j];
      s.window.push(in[j][0]);
      s.bars = add_bars(s.bars, 1);
      outs[j].has = s.window.full();
      outs[j].value = 0.0;
      if (outs[j].has) {
        windows[full] = s.window.data();
        which[full++] = j;
      }
    }
    window_dots_across(windows, p.weights.data(), p.period, full, sums);
    for (int64_t k = 0; k < full; ++k) outs[which[k]].value = sums[k];
  }
  // The function returns one value per full window: len(x) - period + 1 of them.
  static int64_t outputs(const Params& p, const State& before, int64_t n) noexcept {
    const int64_t first = std::max(before.bars, p.period - 1);
    return std::max<int64_t>(0, before.bars + n - first);
  }
};

// range_size: |x[i] - x[i-1]| (0 at bar 0), an equal-weight window of period, then one of
// 2 * period - 1 over those means, times the multiplier; NaN until both windows are full.
struct RangeSizeParams {
  int64_t period;
  double multiplier;
  bool multiplier_nan_wins;  // the function's product keeps a NaN multiplier's NaN over a NaN mean
  std::vector<double> first_weights, second_weights;
  RangeSizeParams(const char* type_name, int64_t p, double m)
      : period(p), multiplier(m), multiplier_nan_wins(std::isnan(m) && captured().scalar_nan_wins) {
    // 3 * (period - 1) NaN bars must fit the module's 32-bit lengths.
    if (period < 1 || period > 715827883) bad_parameter(type_name, "period must be between 1 and 715827883");
    first_weights = equal_weights(period);
    second_weights = equal_weights(2 * period - 1);
  }
  // The mean times the multiplier, with the NaN NumPy's product over the function's means keeps.
  double scale(double mean) const noexcept {
    return multiplier_nan_wins ? kernels::fp::quiet(multiplier) : kernels::fp::mul(mean, multiplier);
  }
  // bars, previous and the two window counts; then up to period + 2 * period - 1 values.
  SavedSize saved_size() const noexcept { return {32, 32 + 8 * (3 * period - 1)}; }
};

struct RangeSizeState {
  int64_t bars = 0;
  double previous = 0.0;
  Window differences, means;
  explicit RangeSizeState(const RangeSizeParams& p) : differences(p.period), means(2 * p.period - 1) {}

  double step(const RangeSizeParams& p, double x) noexcept {
    const double difference = bars == 0 ? 0.0 : kernels::range_difference(x, previous);
    previous = x;
    bars = add_bars(bars, 1);
    differences.push(difference);
    if (!differences.full()) return std::numeric_limits<double>::quiet_NaN();
    means.push(window_dot(differences.data(), p.first_weights.data(), p.period));
    if (!means.full()) return std::numeric_limits<double>::quiet_NaN();
    return p.scale(window_dot(means.data(), p.second_weights.data(), means.width()));
  }
  // step for the symbols of a tick, r[j] for states[j], each window stage summed across them in lanes.
  template <class S>
  static void step_lanes(const RangeSizeParams& p, S* const* states, const double* x, int64_t x_step, int64_t m,
                         double* r) noexcept {
    const double* windows[kLaneChunk];
    int64_t which[kLaneChunk];
    double sums[kLaneChunk];
    int64_t full = 0;
    for (int64_t j = 0; j < m; ++j) {
      RangeSizeState& s = states[j]->range_state();
      const double v = x[j * x_step];
      const double difference = s.bars == 0 ? 0.0 : kernels::range_difference(v, s.previous);
      s.previous = v;
      s.bars = add_bars(s.bars, 1);
      s.differences.push(difference);
      r[j] = std::numeric_limits<double>::quiet_NaN();
      if (s.differences.full()) {
        windows[full] = s.differences.data();
        which[full++] = j;
      }
    }
    window_dots_across(windows, p.first_weights.data(), p.period, full, sums);
    int64_t second = 0;
    for (int64_t k = 0; k < full; ++k) {
      RangeSizeState& s = states[which[k]]->range_state();
      s.means.push(sums[k]);
      if (s.means.full()) {
        windows[second] = s.means.data();
        which[second++] = which[k];
      }
    }
    if (second == 0) return;
    window_dots_across(windows, p.second_weights.data(), 2 * p.period - 1, second, sums);
    for (int64_t k = 0; k < second; ++k) r[which[k]] = p.scale(sums[k]);
  }
  void save(Writer& w) const {
    w.put(bars);
    w.put(previous);
    differences.save(w);
    means.save(w);
  }
  void load(Reader& r) {
    bars = r.bars();
    previous = r.get<double>();
    differences.load(r);
    means.load(r);
    // The windows fill with the first bars: their counts follow from the bars seen.
    const int64_t first_means = std::max<int64_t>(0, bars - differences.width() + 1);
    if (differences.count() != std::min(bars, differences.width()) ||
        means.count() != std::min(first_means, means.width())) {
      Reader::corrupt();
    }
  }
};

struct RangeSizeK : InfallibleStep<RangeSizeK> {
  static constexpr const char* kName = "RangeSize";
  using Elem = double;
  static constexpr int kInputs = 1;
  static constexpr const char* kInputNames[] = {"arr"};
  static constexpr ParamSpec kParams[] = {{"range_period", true, false, 0}, {"range_multiplier", false, false, 0}};
  static constexpr int kParamCount = 2;
  using Out = ScalarOut<double>;
  struct Params : RangeSizeParams {
    ParamValues values;
    explicit Params(const ParamValues& v) : RangeSizeParams(kName, v.integer[0], v.real[1]), values(v) {}
  };
  struct State : RangeSizeState {
    explicit State(const Params& p) : RangeSizeState(p) {}
    RangeSizeState& range_state() noexcept { return *this; }
  };
  static SavedSize saved_size(const Params& p) noexcept { return p.saved_size(); }
  static void commit(const Params& p, State& s, const double* in, const Prep&, Out& out) noexcept {
    out.value = s.step(p, in[0]);
  }
  static void commit_lanes(const Params& p, State* const* states, const double (*in)[1], int64_t m,
                           Out* outs) noexcept {
    double r[kLaneChunk];
    RangeSizeState::step_lanes(p, states, &in[0][0], 1, m, r);
    for (int64_t j = 0; j < m; ++j) outs[j].value = r[j];
  }
};

// ---- Range filter ----------------------------------------------------------------------------

inline void save_filter(Writer& w, const kernels::RangeFilterState& f) {
  // Unlike the averages, the filter saves its started flag, and the callers' load methods check it
  // against their bar count.
  w.put(f.started);
  w.put(f.filter);
  w.put(f.row.high_band);
  w.put(f.row.low_band);
  w.put(f.row.filter);
}
// Reads in exactly the order save_filter writes. RangeFilterK and SarvintoSwingK share the pair,
// so a change here alters the saved form of both.
inline void load_filter(Reader& r, kernels::RangeFilterState& f) {
  f.started = r.get<bool>();
  f.filter = r.get<double>();
  f.row.high_band = r.get<double>();
  f.row.low_band = r.get<double>();
  f.row.filter = r.get<double>();
}

struct RangeFilterK : InfallibleStep<RangeFilterK> {
  static constexpr const char* kName = "RangeFilter";
  using Elem = double;
  static constexpr int kInputs = 2;
  static constexpr const char* kInputNames[] = {"x", "r"};
  static constexpr ParamSpec kParams[] = {{"", false, false, 0}};
  static constexpr int kParamCount = 0;
  using Out = RangeRow;
  struct Params {
    ParamValues values;
    explicit Params(const ParamValues& v) : values(v) {}
  };
  struct State {
    int64_t bars = 0;
    kernels::RangeFilterState filter;
    explicit State(const Params&) {}
    void save(Writer& w) const {
      w.put(bars);
      save_filter(w, filter);
    }
    void load(Reader& r) {
      bars = r.bars();
      load_filter(r, filter);
      if (filter.started != (bars > 0)) Reader::corrupt();
    }
  };
  static SavedSize saved_size(const Params&) noexcept { return {41, 41}; }
  static void commit(const Params&, State& s, const double* in, const Prep&, Out& out) noexcept {
    out = kernels::range_filter_step(s.filter, in[0], in[1]);
    s.bars = add_bars(s.bars, 1);
  }
};

struct SarvintoSwingK : InfallibleStep<SarvintoSwingK> {
  static constexpr const char* kName = "SarvintoSwing";
  using Elem = double;
  static constexpr int kInputs = 1;
  static constexpr const char* kInputNames[] = {"arr"};
  static constexpr ParamSpec kParams[] = {{"swing_period", true, false, 0}, {"swing_multiplier", false, false, 0}};
  static constexpr int kParamCount = 2;
  using Out = RangeRow;
  struct Params : RangeSizeParams {
    ParamValues values;
    explicit Params(const ParamValues& v) : RangeSizeParams(kName, v.integer[0], v.real[1]), values(v) {}
  };
  struct State {
    RangeSizeState range;
    kernels::RangeFilterState filter;
    int64_t bars = 0;
    explicit State(const Params& p) : range(p) {}
    RangeSizeState& range_state() noexcept { return range; }
    void save(Writer& w) const {
      range.save(w);
      save_filter(w, filter);
    }
    void load(Reader& r) {
      range.load(r);
      load_filter(r, filter);
      bars = range.bars;
      if (filter.started != (bars > 0)) Reader::corrupt();
    }
  };
  static SavedSize saved_size(const Params& p) noexcept {
    const SavedSize range = p.saved_size();
    return {range.least + 33, range.most + 33};
  }
  static void commit(const Params& p, State& s, const double* in, const Prep&, Out& out) noexcept {
    const double r = s.range.step(p, in[0]);
    out = kernels::range_filter_step(s.filter, in[0], r);
    s.bars = s.range.bars;
  }
  static void commit_lanes(const Params& p, State* const* states, const double (*in)[1], int64_t m,
                           Out* outs) noexcept {
    double r[kLaneChunk];
    RangeSizeState::step_lanes(p, states, &in[0][0], 1, m, r);
    for (int64_t j = 0; j < m; ++j) {
      State& s = *states[j];
      outs[j] = kernels::range_filter_step(s.filter, in[j][0], r[j]);
      s.bars = s.range.bars;
    }
  }
};

// ---- HalfTrend -------------------------------------------------------------------------------

// np.max / np.min of the window of the last `width` bars ending with `newest`, through NumPy's own
// function on a small array of it, stored as the module stores it (float, then float32).
float numpy_window_extreme(PyObject* reduction, const FloatRing& ring, float newest, int64_t width);

struct HalfTrendK {
  static constexpr const char* kName = "HalfTrend";
  using Elem = float;
  static constexpr int kInputs = 4;
  static constexpr const char* kInputNames[] = {"high", "low", "close", "tr"};
  static constexpr ParamSpec kParams[] = {{"amplitude", true, true, 2}, {"channel_deviation", false, true, 2.0}};
  static constexpr int kParamCount = 2;
  using Out = HalfTrendOut;
  static constexpr bool kMayFail = true;  // a NaN or zero window asks NumPy

  struct Params {
    ParamValues values;
    int64_t amplitude;
    float channel_deviation;  // taken as float32, as NumPy takes a Python float beside float32 arrays
    // Smooths over twice the amplitude: the default of 2 gives a length of 4. Highs and lows share
    // these constants but keep separate states.
    kernels::Tema3 smoothing;
    explicit Params(const ParamValues& v)
        : values(v),
          amplitude(v.integer[0]),
          channel_deviation(static_cast<float>(v.real[1])),
          smoothing(2.0 * static_cast<double>(v.integer[0])) {
      if (amplitude < 1 || amplitude > INT32_MAX) bad_parameter(kName, "amplitude must be between 1 and 2147483647");
    }
  };
  struct State {
    kernels::HalfTrendState bar;
    kernels::Tema3State high_smoothing, low_smoothing;
    kernels::WindowExtreme<true> highest;
    kernels::WindowExtreme<false> lowest;
    FloatRing recent_high, recent_low;  // the last amplitude bars: NumPy's windows and the saved form
    int64_t bars = 0;
    explicit State(const Params& p)
        : highest(p.amplitude), lowest(p.amplitude), recent_high(p.amplitude), recent_low(p.amplitude) {}

    // The extremes as they were after the last committed bar, from the bars kept.
    void rebuild(const Params&) {
      const int64_t first = bars - recent_high.size();
      highest.resume([&](int64_t k) { return recent_high.at(k - first); }, bars);
      lowest.resume([&](int64_t k) { return recent_low.at(k - first); }, bars);
    }
    void save(Writer& w) const {
      w.put(bars);
      w.put(bar.trend);
      w.put(bar.next_trend);
      for (float v : {bar.max_low_price, bar.min_high_price, bar.up, bar.down, bar.high_price, bar.low_price,
                      bar.high, bar.low}) {
        w.put(v);
      }
      for (const kernels::Tema3State* t : {&high_smoothing, &low_smoothing}) {
        w.put(t->e1.value);
        w.put(t->e2.value);
        w.put(t->e3.value);
      }
      recent_high.save(w);
      recent_low.save(w);
    }
    void load(const Params& p, Reader& r) {
      bars = r.bars();
      bar.bars = bars;
      bar.trend = r.get<int32_t>();
      bar.next_trend = r.get<int32_t>();
      if (bar.trend < 0 || bar.trend > 1 || bar.next_trend < 0 || bar.next_trend > 1) Reader::corrupt();
      for (float* v : {&bar.max_low_price, &bar.min_high_price, &bar.up, &bar.down, &bar.high_price, &bar.low_price,
                       &bar.high, &bar.low}) {
        *v = r.get<float>();
      }
      for (kernels::Tema3State* t : {&high_smoothing, &low_smoothing}) {
        t->e1.value = r.get<float>();
        t->e2.value = r.get<float>();
        t->e3.value = r.get<float>();
        t->e1.started = t->e2.started = t->e3.started = bars > 0;
      }
      recent_high.load(r);
      recent_low.load(r);
      const int64_t kept = std::min(bars, p.amplitude);
      if (recent_high.size() != kept || recent_low.size() != kept) Reader::corrupt();
      rebuild(p);
    }
  };
  // bars, the trends, eight prices, two smoothings and the two ring counts; then amplitude bars of each.
  static SavedSize saved_size(const Params& p) noexcept { return {88, 88 + 8 * p.amplitude}; }
  struct Prep {
    float high_price, low_price;
  };

  // The window extremes of the new bar: the only part of a step that can fail. On failure the
  // extremes are rebuilt, so the state is as before.
  static void prepare(const Params& p, State& s, const float* in, Prep& prep) {
    const int64_t i = s.bars;
    // Bar k of the window: the kept bars, then the new one.
    const int64_t first = i - s.recent_high.size();
    auto high_at = [&](int64_t k) { return k == i ? in[0] : s.recent_high.at(k - first); };
    auto low_at = [&](int64_t k) { return k == i ? in[1] : s.recent_low.at(k - first); };
    const bool high_exact = s.highest.step(high_at, i, prep.high_price);
    const bool low_exact = s.lowest.step(low_at, i, prep.low_price);
    try {
      if (!high_exact) {
        prep.high_price = numpy_window_extreme(numpy_functions().max, s.recent_high, in[0], p.amplitude);
      }
      if (!low_exact) {
        prep.low_price = numpy_window_extreme(numpy_functions().min, s.recent_low, in[1], p.amplitude);
      }
    } catch (...) {
      s.rebuild(p);
      throw;
    }
  }
  static void unprepare(const Params& p, State& s) { s.rebuild(p); }

  static void commit(const Params& p, State& s, const float* in, const Prep& prep, Out& out) noexcept {
    // Both smoothings advance exactly once per bar. A caller that has stepped them itself must use
    // commit_smoothed, or they would move twice.
    const float highma = p.smoothing.step<kernels::fp::Ordered>(s.high_smoothing, in[0]);
    const float lowma = p.smoothing.step<kernels::fp::Ordered>(s.low_smoothing, in[1]);
    commit_smoothed(p, s, in, prep, highma, lowma, out);
  }

  // The bar with its smoothed high and low already stepped (a block smooths them in passes of
  // their own: interleaved with the trend's branches, every misprediction would replay them).
  static void commit_smoothed(const Params& p, State& s, const float* in, const Prep& prep, float highma,
                              float lowma, Out& out) noexcept {
    const float high = in[0], low = in[1], close = in[2], tr = in[3];
    kernels::HalfTrendBar b;
    b.high = high;
    b.low = low;
    b.close = close;
    b.atr2 = kernels::halftrend_atr2(tr);
    b.dev = kernels::halftrend_dev(p.channel_deviation, b.atr2);
    b.highma = highma;
    b.lowma = lowma;
    b.high_price = prep.high_price;
    b.low_price = prep.low_price;
    out = kernels::halftrend_step(s.bar, b, tr);
    s.recent_high.push(high);
    s.recent_low.push(low);
    s.bar.bars = std::min(s.bar.bars, kMaxBars);  // the step counted one on from at most kMaxBars
    s.bars = s.bar.bars;
  }
};

}  // namespace corvane::engine::stream
