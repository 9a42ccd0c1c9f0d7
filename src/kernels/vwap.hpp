// Volume-weighted average price, anchored: the running sum of typical price (high + low + close) / 3
// times volume over the running sum of volume, both restarted at every session. A session starts at
// bar 0 and wherever the anchor label differs from the previous bar's (a NaN label starts one at
// each bar). NaN while the session has traded no volume; a NaN price or volume is carried to the
// session's end.
#pragma once

#include "kernels/fp.hpp"
#include "kernels/kernel_api.hpp"

#include <array>
#include <limits>

namespace corvane::kernels {

struct Vwap {
  static constexpr const char* kName = "vwap";
  static constexpr const char* kStream = "Vwap";
  static constexpr std::array<const char*, 5> kInputs = {"high", "low", "close", "volume", "anchor"};
  static constexpr std::array<const char*, 1> kOutputs = {"vwap"};
  static constexpr std::array<KernelParam, 0> kParams = {};

  struct State {
    double anchor = 0.0;
    double value = 0.0;   // sum of typical price * volume
    double volume = 0.0;  // sum of volume
    bool started = false;
    template <class F>
    void fields(F&& f) {
      f(anchor);
      f(value);
      f(volume);
      f(started);
    }
  };

  static const char* invalid(const KernelArgs&) noexcept { return nullptr; }
  explicit Vwap(const KernelArgs&) noexcept {}

  void step(State& s, const double* in, double* out) const noexcept {
    const double volume = in[3], anchor = in[4];
    if (!s.started || !(anchor == s.anchor)) {
      s.value = 0.0;
      s.volume = 0.0;
      s.started = true;
    }
    s.anchor = anchor;
    const double typical = fp::add(fp::add(in[0], in[1]), in[2]) / 3.0;
    s.value = fp::add(s.value, fp::mul(typical, volume));
    s.volume = fp::add(s.volume, volume);
    out[0] = s.volume == 0.0 ? std::numeric_limits<double>::quiet_NaN() : s.value / s.volume;
  }
};

}  // namespace corvane::kernels
