// SIMD lanes: kLanes equally long float32 series stepped side by side, on the AVX2 or the baseline
// code (use_avx2), with the same bits either way.
#pragma once

#include "engine/batch_frame.hpp"

namespace corvane::engine::batch {

void ewma_lanes(const Row* const* in, const Row* const* out, int64_t length, double alpha);
void tema3_lanes(const Row* const* in, const Row* const* out, int64_t length, double alpha);

}  // namespace corvane::engine::batch
