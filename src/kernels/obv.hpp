// On-balance volume as TA-Lib's OBV: bar 0's volume, then the bar's volume added where the close rose
// from the previous one and subtracted where it fell. A NaN close adds nothing, nor does the bar
// after it (TA-Lib compares with the previous close as given).
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>

namespace corvane::kernels {

struct Obv {
  static constexpr const char* kName = "obv";
  static constexpr const char* kStream = "Obv";
  static constexpr std::array<const char*, 2> kInputs = {"close", "volume"};
  static constexpr std::array<const char*, 1> kOutputs = {"obv"};
  static constexpr std::array<KernelParam, 0> kParams = {};

  struct State {
    double prev = 0.0;
    double obv = 0.0;
    bool started = false;
    template <class F>
    void fields(F&& f) {
      f(prev);
      f(obv);
      f(started);
    }
  };

  static const char* invalid(const KernelArgs&) noexcept { return nullptr; }
  explicit Obv(const KernelArgs&) noexcept {}

  void step(State& s, const double* in, double* out) const noexcept {
    const double close = in[0], volume = in[1];
    if (!s.started) {
      s.obv = volume;
      s.started = true;
    } else {
      // Both sums made and one kept: a select, not a branch on the price's direction, which a walk
      // makes unpredictable.
      const double up = fp::add(s.obv, volume), down = fp::sub(s.obv, volume);
      const double moved = fp::Choice::less(close, s.prev).pick(down, s.obv);
      s.obv = fp::Choice::greater(close, s.prev).pick(up, moved);
    }
    s.prev = close;
    out[0] = s.obv;
  }
};

}  // namespace corvane::kernels
