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
inline float halftrend_atr2(float tr) noexcept { return fp::mul(tr, 0.5f); }
inline float halftrend_dev(float channel_deviation, float atr2) noexcept { return fp::mul(channel_deviation, atr2); }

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

// Bars 1, 2, ...: strict float32 comparisons (false on NaN), bits carried as they are.
inline HalfTrendOut halftrend_next(HalfTrendState& s, const HalfTrendBar& b) noexcept {
  const int32_t previous_trend = s.trend;
  const float previous_max_low = s.max_low_price, previous_min_high = s.min_high_price;

  if (s.next_trend == 1) {
    s.max_low_price = previous_max_low > s.low_price ? previous_max_low : s.low_price;
    if (s.max_low_price > b.highma && s.low > b.close) {
      s.trend = 1;
      s.next_trend = 0;
      s.min_high_price = b.high_price;
    }
  } else {
    s.min_high_price = s.high_price > previous_min_high ? previous_min_high : s.high_price;
    if (b.lowma > s.min_high_price && b.close > s.high) {
      s.trend = 0;
      s.next_trend = 1;
      s.max_low_price = b.low_price;
    }
  }

  HalfTrendOut out{};
  if (s.trend == 0) {
    if (previous_trend != 0) {  // just switched up: start from the down line
      s.up = s.down;
      out.arrow_up = fp::sub(s.up, b.atr2);
    } else if (!(s.up > previous_max_low)) {  // the ratchet only rises
      s.up = previous_max_low;
    }
    s.down = 0.0f;  // the line not drawn keeps the zeros it was made with
    out.line = s.up;
    out.atr_high = fp::add(s.up, b.dev);
    out.atr_low = fp::sub(s.up, b.dev);
  } else {
    if (previous_trend != 1) {  // just switched down: start from the up line
      s.down = s.up;
      out.arrow_down = fp::add(s.down, b.atr2);
    } else if (!(previous_min_high > s.down)) {  // the ratchet only falls
      s.down = previous_min_high;
    }
    s.up = 0.0f;
    out.line = s.down;
    out.atr_high = fp::add(s.down, b.dev);
    out.atr_low = fp::sub(s.down, b.dev);
  }
  out.buy = s.trend == 0 && previous_trend == 1;
  out.sell = s.trend == 1 && previous_trend == 0;

  s.bars += 1;
  s.high_price = b.high_price;
  s.low_price = b.low_price;
  s.high = b.high;
  s.low = b.low;
  return out;
}

inline HalfTrendOut halftrend_step(HalfTrendState& s, const HalfTrendBar& b, float tr) noexcept {
  return s.bars == 0 ? halftrend_first(s, b, tr) : halftrend_next(s, b);
}

}  // namespace corvane::kernels
