// A stream type for every bar kernel of the kernel table: the kernel's state and step behind the
// stream machinery every type shares. One output gives a float per bar; several give a tuple per bar
// and a dict of arrays, keyed by output, for ticks and blocks.
#pragma once

#include "engine/kernel_table.hpp"
#include "engine/stream_indicators.hpp"

#include <string>
#include <type_traits>

namespace corvane::engine::stream {

// One bar of a kernel with several outputs.
template <class Kn>
struct KernelRow {
  double v[Kn::kOutputs.size()];
};

template <class Kn>
struct KernelStream : InfallibleStep<KernelStream<Kn>> {
  static constexpr const char* kName = Kn::kStream;
  using Elem = double;
  static constexpr int kInputs = static_cast<int>(Kn::kInputs.size());
  static constexpr const char* const* kInputNames = Kn::kInputs.data();
  static constexpr const ParamSpec* kParams = Kn::kParams.data();
  static constexpr int kParamCount = static_cast<int>(Kn::kParams.size());
  static constexpr bool kSingle = Kn::kOutputs.size() == 1;
  using Out = std::conditional_t<kSingle, ScalarOut<double>, KernelRow<Kn>>;
  using Prep = NoPrep;

  struct Params {
    ParamValues values;
    Kn kernel;
    explicit Params(const ParamValues& v) : values(v), kernel(validated(v)) {}
    static const ParamValues& validated(const ParamValues& v) {
      if (const char* why = Kn::invalid(v)) bad_parameter(kName, why);
      return v;
    }
  };
  struct State {
    int64_t bars = 0;
    typename Kn::State s;
    explicit State(const Params& p) : s(kernels::fresh_state(p.kernel)) {}
    // A ring saves its next slot and every slot, so a state's size follows from its parameters.
    void save(Writer& w) const {
      w.put(bars);
      auto fields = s;
      auto put = [&](auto& f) {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, kernels::Ring>) {
          w.put(f.next());
          for (int64_t k = 0; k < f.width(); ++k) w.put(f.slot(k));
        } else {
          w.put(f);
        }
      };
      kernels::each_leaf(fields, put);
    }
    void load(Reader& r) {
      bars = r.bars();
      auto get = [&](auto& f) {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, kernels::Ring>) {
          f.restore_next(r.count(f.width() - 1));
          for (int64_t k = 0; k < f.width(); ++k) f.data()[k] = r.get<double>();
        } else {
          f = r.get<std::decay_t<decltype(f)>>();
        }
      };
      kernels::each_leaf(s, get);
    }
  };
  // From the ring widths of an unallocated state: a forged period costs no allocation here.
  static SavedSize saved_size(const Params& p) {
    int64_t size = 8;
    typename Kn::State shape{};
    if constexpr (kernels::Windowed<Kn>) shape = p.kernel.state();
    auto add = [&](auto& f) {
      using T = std::decay_t<decltype(f)>;
      if constexpr (std::is_same_v<T, kernels::Ring>) {
        size += 8 + 8 * f.width();
      } else {
        size += static_cast<int64_t>(std::is_same_v<T, bool> ? 1 : sizeof(T));
      }
    };
    kernels::each_leaf(shape, add);
    return {size, size};
  }
  static void commit(const Params& p, State& s, const double* in, const Prep&, Out& out) noexcept {
    if constexpr (kSingle) {
      p.kernel.step(s.s, in, &out.value);
      out.has = true;
    } else {
      p.kernel.step(s.s, in, out.v);
    }
    s.bars = add_bars(s.bars, 1);
  }

  // "Atr(period=14, *, symbols=None)": the text signature and doc of the type. Built by appends:
  // GCC 12 warns falsely (-Wrestrict) on chains of string operator+.
  static const std::string& doc() {
    static const std::string text = [] {
      std::string t(kName);
      t.append("(");
      for (const ParamSpec& p : Kn::kParams) {
        t.append(p.name);
        if (p.has_default) {
          t.append("=");
          t.append(p.integer ? std::to_string(static_cast<long long>(p.default_value)) : real_text(p.default_value));
        }
        t.append(", ");
      }
      t.append("*, symbols=None)\n--\n\nIncremental corvane_tools.");
      t.append(Kn::kName);
      t.append(" (float64 bars).");
      return t;
    }();
    return text;
  }
  static std::string real_text(double v) {
    std::string t = std::to_string(v);
    t.erase(t.find_last_not_of('0') + 1);
    if (t.back() == '.') t.push_back('0');
    return t;
  }
};

}  // namespace corvane::engine::stream
