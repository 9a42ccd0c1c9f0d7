// The exponential family in batch: SIMD groups through the lanes, other series one at a time on
// the kernels themselves.
#include "engine/batch_drivers.hpp"
#include "engine/batch_lanes.hpp"
#include "kernels/ewma.hpp"

namespace corvane::engine::batch {

namespace k = corvane::kernels;

namespace {

// State carries from one element to the next, so the order matters; an empty series writes
// nothing.
void ewma_row(const Row in, const Row out, double alpha) noexcept {
  const k::Ewma ewma(alpha);
  k::EwmaState state;
  for (int64_t i = 0; i < in.length; ++i) store(out, i, ewma.step(state, load<float>(in, i)));
}


}  // namespace

void tema3_row(const Row in, const Row out, double length) noexcept {
  const k::Tema3 tema3(length);
  k::Tema3State state;
  for (int64_t i = 0; i < in.length; ++i) store(out, i, tema3.step(state, load<float>(in, i)));
}

// Recomputes the whole row from the input, over what tema3_unit wrote to out. Both vectors are
// indexed without a bounds check, so each needs at least in.length entries.
void tema3_row_as(const Row in, const Row out, const k::Tema3& tema3, const std::vector<bool>& subtract_keeps_first,
                  const std::vector<bool>& add_keeps_first) noexcept {
  k::Tema3State state;
  for (int64_t i = 0; i < in.length; ++i) {
    const k::Tema3::Passes e = tema3.passes(state, load<float>(in, i));
    const size_t at = static_cast<size_t>(i);
    store(out, i, k::tema3_combine_as(e.e1, e.e2, e.e3, subtract_keeps_first[at], add_keeps_first[at]));
  }
}

void ewma_unit(const Plan& plan, const Unit& unit, const Rows& in, const Rows& out, double alpha) {
  // plan_units emits units of kLanes series or of one: with 8 lanes, 11 series of equal length
  // make one group and three singles.
  if (unit.count == kLanes) {
    const UnitRows rows = unit_rows(plan, unit, in, out);
    // One length serves every lane because plan_units groups only series of equal length.
    ewma_lanes(rows.in, rows.out, in[plan.order[unit.first]].length, alpha);
  } else {
    // unit.first is a position in plan.order, not a series number: with order {2, 0, 1}, first 1
    // means series 0.
    const uint32_t s = plan.order[unit.first];
    ewma_row(in[s], out[s], alpha);
  }
}

void tema3_unit(const Plan& plan, const Unit& unit, const Rows& in, const Rows& out, double length) {
  if (unit.count == kLanes) {
    const UnitRows rows = unit_rows(plan, unit, in, out);
    // The lanes take alpha where tema3_row takes the length, hence the conversion.
    tema3_lanes(rows.in, rows.out, in[plan.order[unit.first]].length, k::ema2_alpha(length));
  } else {
    const uint32_t s = plan.order[unit.first];
    tema3_row(in[s], out[s], length);
  }
}

}  // namespace corvane::engine::batch
