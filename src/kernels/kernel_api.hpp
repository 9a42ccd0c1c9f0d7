// What a float64 bar kernel declares, so that the engine can run it on every surface: its names, its
// inputs and outputs, its scalar parameters, a per-series State and a step.
//
// A kernel K has
//   static constexpr const char* kName, kStream;             the function's and the stream type's names
//   static constexpr std::array<const char*, N> kInputs;     input series, in call order
//   static constexpr std::array<const char*, M> kOutputs;    output series
//   static constexpr std::array<KernelParam, P> kParams;     scalar parameters, in call order
//   static const char* invalid(const KernelArgs&);           why the parameters are refused, or null
//   explicit K(const KernelArgs&);                           the parameters, checked
//   struct State { template <class F> void fields(F&&); };   fixed-size state, all fields visited
//   void step(State&, const double* in, double* out) const noexcept;
// and is added to src/engine/kernel_table.hpp. The step is compiled once per surface: additions and
// multiplications go through fp::add / fp::mul, so that where two NaNs meet every surface keeps the
// same one (a compiler may swap the operands of a + b).
#pragma once

#include <cstdint>

namespace corvane::kernels {

struct KernelParam {
  const char* name;
  bool integer;
  bool has_default;
  double default_value;
};

// Parameter values in the order of kParams: integers in `integer`, the others in `real`.
struct KernelArgs {
  double real[4] = {0, 0, 0, 0};
  int64_t integer[4] = {0, 0, 0, 0};
};

}  // namespace corvane::kernels
