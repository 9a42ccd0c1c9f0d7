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
    typename Kn::State s{};
    explicit State(const Params&) {}
    void save(Writer& w) const {
      w.put(bars);
      auto fields = s;
      fields.fields([&](auto& f) { w.put(f); });
    }
    void load(Reader& r) {
      bars = r.bars();
      s.fields([&](auto& f) { f = r.get<std::decay_t<decltype(f)>>(); });
    }
  };
  static SavedSize saved_size(const Params& p) {
    Writer w;
    State(p).save(w);
    const auto size = static_cast<int64_t>(w.bytes().size());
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
