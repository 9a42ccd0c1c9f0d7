// SIMD lanes: kLanes equally long float32 series stepped side by side, on the AVX2 or the baseline
// code (use_avx2), with the same bits either way.
#pragma once

#include "engine/batch_frame.hpp"

namespace corvane::engine::batch {

void ewma_lanes(const Row* const* in, const Row* const* out, int64_t length, double alpha);
void tema3_lanes(const Row* const* in, const Row* const* out, int64_t length, double alpha);

// The rows of kLanes equally long halftrend series, in lane order; flags of flag_size bytes.
struct HalftrendLaneRows {
  const Row *high[kLanes], *low[kLanes], *close[kLanes], *tr[kLanes];
  const Row *line[kLanes], *atr_high[kLanes], *atr_low[kLanes], *arrow_up[kLanes], *arrow_down[kLanes];
  const Row *buy[kLanes], *sell[kLanes];
  int flag_size;
};
// Windows up to this many bars run in lanes; longer ones series by series.
constexpr int32_t kLaneWindowsUpTo = 16;
// halftrend of kLanes series (amplitude up to kLaneWindowsUpTo): their smoothing, windows and bar
// step side by side. Returns the lanes (bit l for lane l) with a window NumPy must reduce (a NaN or
// a zero extreme): their rows are left for halftrend_redo.
uint32_t halftrend_lanes(const HalftrendLaneRows& rows, int64_t length, int32_t amplitude, float channel_deviation);

}  // namespace corvane::engine::batch
