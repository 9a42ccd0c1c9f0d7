// halftrend's bar step: the trend state machine, the line with its channel, the arrows and the
// signals of bar i, from bar i's inputs and the state left by bar i - 1.
//
// The window extremes (highest high and lowest low of the last `amplitude` bars) and the tema3
// smoothing are inputs of the step: the module takes them from NumPy and the namespace when those
// are not its own, and every other path computes them with WindowExtreme and Tema3.
#pragma once

#include "kernels/ewma.hpp"
#include "kernels/fp.hpp"

#include <cstdint>

namespace corvane::kernels {

// The channel quantities as NumPy forms them for float32 tr: atr2 = tr * 0.5 and
// dev = channel_deviation * atr2, each rounded to float32 (the Python float taken as float32).
template <class Ops = fp::Branch>
inline float halftrend_atr2(float tr) noexcept {
  return Ops::mul(tr, 0.5f);
}
template <class Ops = fp::Branch>
inline float halftrend_dev(float channel_deviation, float atr2) noexcept {
  return Ops::mul(channel_deviation, atr2);
}

struct HalfTrendBar {
  float high, low, close;
  float atr2, dev;
  float highma, lowma;          // tema3(high), tema3(low) at this bar
  float high_price, low_price;  // the window extremes ending at this bar
};

struct HalfTrendOut {
  float line, atr_high, atr_low, arrow_up, arrow_down;
  bool buy, sell;  // at bar 0 both false: the batch form's bar-0 buy compares with the last bar
};

// Everything bar i needs of bar i - 1.
struct HalfTrendState {
  int64_t bars = 0;
  int32_t trend = 0, next_trend = 0;
  float max_low_price = 0.0f, min_high_price = 0.0f;
  float up = 0.0f, down = 0.0f;  // the up and down lines' values at the previous bar
  float high_price = 0.0f, low_price = 0.0f;
  float high = 0.0f, low = 0.0f;
};

// Bar 0: the start pair (0, 0); the line starts at low[0], both channel lines hold tr[0].
inline HalfTrendOut halftrend_first(HalfTrendState& s, const HalfTrendBar& b, float tr) noexcept {
  s.bars = 1;
  s.trend = 0;
  s.next_trend = 0;
  s.max_low_price = b.low;
  s.min_high_price = b.high;
  s.up = b.low;
  s.down = b.high;
  s.high_price = b.high_price;
  s.low_price = b.low_price;
  s.high = b.high;
  s.low = b.low;
  return {b.low, tr, tr, 0.0f, 0.0f, false, false};
}

// Bars 1, 2, ... of `Lanes` series side by side, their states and bars as arrays of lanes: strict
// float32 comparisons (false on NaN), bits carried as they are. Every branch of the trend is taken
// as a select between values both computed, so a loop over lanes runs in SIMD with no lane
// branches; with Lanes 1 it is the step of one series (halftrend_next).
template <int Lanes>
struct HalfTrendLanes {
  int32_t trend[Lanes], next_trend[Lanes];
  float max_low_price[Lanes], min_high_price[Lanes];
  float up[Lanes], down[Lanes];
  float high_price[Lanes], low_price[Lanes];
  float high[Lanes], low[Lanes];
};
template <int Lanes>
struct HalfTrendBarLanes {
  float high[Lanes], low[Lanes], close[Lanes];
  float atr2[Lanes], dev[Lanes];
  float highma[Lanes], lowma[Lanes];
  float high_price[Lanes], low_price[Lanes];
};
template <int Lanes>
struct HalfTrendOutLanes {
  float line[Lanes], atr_high[Lanes], atr_low[Lanes], arrow_up[Lanes], arrow_down[Lanes];
  int32_t buy[Lanes], sell[Lanes];
};

template <int Lanes, class Ops = fp::Branch, class Choice = fp::Ternary>
inline void halftrend_next_lanes(HalfTrendLanes<Lanes>& __restrict s, const HalfTrendBarLanes<Lanes>& __restrict b,
                                 HalfTrendOutLanes<Lanes>& __restrict o) noexcept {
  // Every comparison made unconditionally and every choice a Choice::pick: with fp::Masks nothing
  // is a branch (a comparison made on one side of a condition only would be one, as it may trap).
  auto pick = [](bool c, auto x, auto y) { return Choice::pick(c, x, y); };
#pragma GCC ivdep
  for (int l = 0; l < Lanes; ++l) {
    const int32_t previous_trend = s.trend[l];
    const float previous_max_low = s.max_low_price[l], previous_min_high = s.min_high_price[l];
    const float previous_up = s.up[l], previous_down = s.down[l];

    // Waiting for a switch down (next_trend 1): the highest low so far against the smoothed high.
    const bool waiting_down = s.next_trend[l] == 1;
    const float raised_low = pick(previous_max_low > s.low_price[l], previous_max_low, s.low_price[l]);
    const bool down_now = waiting_down & (raised_low > b.highma[l]) & (s.low[l] > b.close[l]);
    // Otherwise a switch up: the lowest high so far against the smoothed low.
    const float lowered_high = pick(s.high_price[l] > previous_min_high, previous_min_high, s.high_price[l]);
    const bool up_now = !waiting_down & (b.lowma[l] > lowered_high) & (b.close[l] > s.high[l]);

    s.max_low_price[l] = pick(waiting_down, raised_low, pick(up_now, b.low_price[l], previous_max_low));
    s.min_high_price[l] = pick(waiting_down, pick(down_now, b.high_price[l], previous_min_high), lowered_high);
    const int32_t trend = pick(down_now, int32_t{1}, pick(up_now, int32_t{0}, previous_trend));
    s.trend[l] = trend;
    s.next_trend[l] = pick(down_now, int32_t{0}, pick(up_now, int32_t{1}, s.next_trend[l]));

    // Trend 0: the up line, started from the down line at a switch, a ratchet that only rises.
    const bool switched_up = previous_trend != 0;
    const float up = pick(switched_up, previous_down, pick(previous_up > previous_max_low, previous_up, previous_max_low));
    // Trend 1: the down line, started from the up line at a switch, a ratchet that only falls.
    const bool switched_down = previous_trend != 1;
    const float down =
        pick(switched_down, previous_up, pick(previous_min_high > previous_down, previous_down, previous_min_high));
    const bool rising = trend == 0;
    const float arrow_up = Ops::sub(up, b.atr2[l]), arrow_down = Ops::add(down, b.atr2[l]);
    // The line not drawn keeps the zeros it was made with.
    s.up[l] = pick(rising, up, 0.0f);
    s.down[l] = pick(rising, 0.0f, down);
    const float line = pick(rising, up, down);
    o.line[l] = line;
    o.atr_high[l] = Ops::add(line, b.dev[l]);
    o.atr_low[l] = Ops::sub(line, b.dev[l]);
    o.arrow_up[l] = pick(rising & switched_up, arrow_up, 0.0f);
    o.arrow_down[l] = pick(!rising & switched_down, arrow_down, 0.0f);
    o.buy[l] = rising & (previous_trend == 1);
    o.sell[l] = !rising & (previous_trend == 0);

    s.high_price[l] = b.high_price[l];
    s.low_price[l] = b.low_price[l];
    s.high[l] = b.high[l];
    s.low[l] = b.low[l];
  }
}

// One series: its state through the lanes form (the compiler keeps the one lane in registers).
template <class Ops = fp::Branch>
inline HalfTrendOut halftrend_next(HalfTrendState& s, const HalfTrendBar& b) noexcept {
  HalfTrendLanes<1> lane{{s.trend},      {s.next_trend}, {s.max_low_price}, {s.min_high_price}, {s.up},
                         {s.down},       {s.high_price}, {s.low_price},     {s.high},           {s.low}};
  const HalfTrendBarLanes<1> bar{{b.high},   {b.low},    {b.close},      {b.atr2},     {b.dev},
                                 {b.highma}, {b.lowma},  {b.high_price}, {b.low_price}};
  HalfTrendOutLanes<1> o;
  halftrend_next_lanes<1, Ops>(lane, bar, o);
  s.trend = lane.trend[0];
  s.next_trend = lane.next_trend[0];
  s.max_low_price = lane.max_low_price[0];
  s.min_high_price = lane.min_high_price[0];
  s.up = lane.up[0];
  s.down = lane.down[0];
  s.high_price = lane.high_price[0];
  s.low_price = lane.low_price[0];
  s.high = lane.high[0];
  s.low = lane.low[0];
  s.bars += 1;
  return {o.line[0], o.atr_high[0], o.atr_low[0], o.arrow_up[0], o.arrow_down[0], o.buy[0] != 0, o.sell[0] != 0};
}

inline HalfTrendOut halftrend_step(HalfTrendState& s, const HalfTrendBar& b, float tr) noexcept {
  return s.bars == 0 ? halftrend_first(s, b, tr) : halftrend_next(s, b);
}

}  // namespace corvane::kernels
