// The bar kernels the engine serves on every surface (batch_kernel and one stream type each): one
// entry per kernel.
#pragma once

#include "kernels/atr.hpp"
#include "kernels/adx.hpp"
#include "kernels/bollinger.hpp"
#include "kernels/cci.hpp"
#include "kernels/donchian.hpp"
#include "kernels/keltner.hpp"
#include "kernels/macd.hpp"
#include "kernels/obv.hpp"
#include "kernels/rsi.hpp"
#include "kernels/stochastic.hpp"
#include "kernels/supertrend.hpp"
#include "kernels/true_range.hpp"
#include "kernels/vwap.hpp"
#include "kernels/williams_r.hpp"

namespace corvane::engine {

template <class... K>
struct KernelList {
  // f.template operator()<K>() for every kernel, in order.
  template <class F>
  static void each(F&& f) {
    (f.template operator()<K>(), ...);
  }
};

using Kernels = KernelList<
    kernels::TrueRange,
    kernels::Atr,
    kernels::Macd,
    kernels::Rsi,
    kernels::Obv,
    kernels::Adx,
    kernels::Keltner,
    kernels::Supertrend,
    kernels::Vwap,
    kernels::WilliamsR,
    kernels::Cci,
    kernels::Donchian,
    kernels::Bollinger,
    kernels::Stochastic>;

}  // namespace corvane::engine
