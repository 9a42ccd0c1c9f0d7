// The module's process-wide state: one record for the whole process, never freed.
#pragma once

#include "frame/py.hpp"

#include <cstdint>

namespace corvane {

// Every name the module uses as a global, attribute, keyword, key or parameter name.
#define CORVANE_NAMES(X)                                                                        \
  X(np, "np") X(numpy, "numpy") X(ewma, "ewma") X(ema2, "ema2") X(tema3, "tema3")                  \
  X(halftrend, "halftrend") X(ema, "ema") X(range_size, "range_size")                             \
  X(range_filter, "range_filter") X(sarvinto_swing, "sarvinto_swing") X(run_nwe, "run_nwe")       \
  X(KernelRidge, "KernelRidge") X(GridSearchCV, "GridSearchCV") X(test, "__test__")               \
  X(builtins_, "__builtins__") X(sklearn_kernel_ridge, "sklearn.kernel_ridge")                     \
  X(sklearn_model_selection, "sklearn.model_selection")                                            \
  X(empty, "empty") X(empty_like, "empty_like") X(zeros, "zeros") X(ones, "ones") X(dot, "dot")   \
  X(max, "max") X(min, "min") X(where, "where") X(roll, "roll") X(vstack, "vstack") X(nan, "nan") \
  X(float32, "float32") X(float64, "float64") X(int32, "int32") X(T, "T") X(shape, "shape")       \
  X(dtype, "dtype") X(kernel, "kernel") X(rbf, "rbf") X(fit, "fit")                                \
  X(best_params_, "best_params_") X(best_alpha, "best_alpha")                                     \
  X(series, "series") X(alpha, "alpha") X(source, "source") X(length, "length")                   \
  X(high, "high") X(low, "low") X(close, "close") X(tr, "tr") X(amplitude, "amplitude")            \
  X(channel_deviation, "channel_deviation") X(x, "x") X(period, "period") X(arr, "arr")           \
  X(range_period, "range_period") X(range_multiplier, "range_multiplier") X(r, "r")               \
  X(swing_period, "swing_period") X(swing_multiplier, "swing_multiplier") X(indata, "indata")     \
  X(atrHigh, "atrHigh") X(atrLow, "atrLow") X(arrowUp, "arrowUp") X(arrowDown, "arrowDown")       \
  X(buy, "buy") X(sell, "sell")                                                                   \
  X(name, "name") X(loader, "loader") X(origin, "origin") X(parent, "parent")                     \
  X(submodule_search_locations, "submodule_search_locations") X(dunder_loader, "__loader__")      \
  X(dunder_file, "__file__") X(dunder_package, "__package__") X(dunder_path, "__path__")          \
  X(dunder_spec, "__spec__") X(initializing, "_initializing") X(dunder_name, "__name__")

struct Names {
#define CORVANE_DECLARE_NAME(id, text) PyObject* id = nullptr;
  CORVANE_NAMES(CORVANE_DECLARE_NAME)
#undef CORVANE_DECLARE_NAME
};

struct Constants {
  PyObject* float_0_5 = nullptr;
  PyObject* float_1_5 = nullptr;
  PyObject* float_2_5 = nullptr;
  PyObject* float_3_0 = nullptr;
  PyObject* float_3_5 = nullptr;
  PyObject* float_5_0 = nullptr;
  PyObject* int_0 = nullptr;
  PyObject* int_1 = nullptr;
  PyObject* int_3 = nullptr;
};

enum ImportedType : int {
  kTypeType, kDtypeType, kFlatiterType, kBroadcastType, kNdarrayType, kGenericType, kNumberType,
  kIntegerType, kSignedIntegerType, kUnsignedIntegerType, kInexactType, kFloatingType,
  kComplexFloatingType, kFlexibleType, kCharacterType, kUfuncType, kImportedTypeCount
};

// The eight keyword-capable functions, in the order they are bound.
enum OwnFunction : int { kEwma, kEma2, kTema3, kHalftrend, kEma, kRangeSize, kRangeFilter, kSarvintoSwing, kOwnFunctionCount };

struct State {
  PyObject* module = nullptr;          // the one module object, or null before/after a failed exec
  PyObject* namespace_dict = nullptr;  // the module's dict
  PyObject* builtins = nullptr;        // fallback of the namespace lookup (borrowed from sys.modules)
  PyObject* empty_tuple = nullptr;
  PyObject* empty_bytes = nullptr;
  PyObject* empty_str = nullptr;
  Names names;
  Constants constants;
  PyObject* index_column0 = nullptr;  // (slice(None, None, None), 0): the subscript [:, 0]
  void** numpy_api = nullptr;
  PyTypeObject* types[kImportedTypeCount] = {};
  int64_t interpreter_id = -1;
  PyObject* functions[kOwnFunctionCount] = {};  // the function objects made at start-up
  double nwe_alpha = 0.0;  // coefficient chosen by the latest successful grid search of run_nwe
};

// Guarded by the interpreter lock.
State& state() noexcept;
inline const Names& names() noexcept { return state().names; }
inline const Constants& constants() noexcept { return state().constants; }

// Makes the name strings (interned, hash cached) and the numeric constants.
int make_names() noexcept;
int make_constants() noexcept;

}  // namespace corvane
