// run_nwe: Nadaraya-Watson kernel regression of column 0, with a Gaussian coefficient chosen by a
// scikit-learn grid search over kernel ridge models, then a trailing mean over up to five values.
#include "indicators/indicators.hpp"
#include "kernels/cores.hpp"
#include "kernels/kernel_regression.hpp"
#include "module/frame.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>


namespace corvane {

namespace {

constexpr const char* kQualname = "corvane.run_nwe";

// The exponent is read through a volatile so the compiler cannot turn powf(x, 2) into x * x:
// libm's powf rounds some squares differently, and the results must be libm's.
volatile float kSquareExponent = 2.0f;

// {"alpha": [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]}, made afresh for every search.
Ref candidate_grid() {
  const Constants& c = constants();
  Ref alphas = check(PyList_New(0));
  for (PyObject* value : {c.float_0_5, c.float_1_5, c.float_2_5, c.float_3_0, c.float_3_5, c.float_5_0}) {
    check_status(PyList_Append(alphas.get(), value));
  }
  Ref grid = check(PyDict_New());
  check_status(PyDict_SetItem(grid.get(), names().alpha, alphas.get()));
  return grid;
}

// Whether the object has the attribute; any error while fetching it means no.
bool has_attribute(PyObject* object, PyObject* name) noexcept {
  Ref value = Ref::steal(PyObject_GetAttr(object, name));
  if (!value) PyErr_Clear();
  return static_cast<bool>(value);
}

// Raw estimates of rows [begin, end), each row in the order of j.
void estimate_rows(const View<const float32_t, 2>& indata, const View<const float32_t, 1>& target, float32_t alpha,
                   int32_t n, int64_t d, const View<float32_t, 1>& weights, const View<float32_t, 1>& raw,
                   int32_t begin, int32_t end) noexcept {
  const auto indata_e = indata.elements();
  const auto target_e = target.elements();
  const auto weights_e = weights.elements();
  const auto raw_e = raw.elements();
  const float32_t exponent = kSquareExponent;
  auto x = [&](int64_t j, int64_t k) { return indata_e(j, k); };
  auto y = [&](int64_t j) { return target_e[j]; };
  for (int32_t i = begin; i < end; ++i) {
    // The weights array is scratch; only the last row's weights are left in it, as in one pass.
    float32_t estimate;
    if (i == n - 1) {
      estimate = kernels::nwe_row(i, n, d, alpha, exponent, x, y, [&](int64_t j, float32_t w) { weights_e.set(j, w); });
    } else {
      estimate = kernels::nwe_row(i, n, d, alpha, exponent, x, y, [](int64_t, float32_t) {});
    }
    raw_e.set(i, estimate);
  }
}

// Output rows are independent: they are split across the cores in contiguous blocks, each row summed
// in the same order as on one thread, so the bits do not depend on the split. The workers touch only
// the views' memory, as does the caller while it holds no interpreter lock.
void kernel_regression(const View<const float32_t, 2>& indata, const View<const float32_t, 1>& target,
                       float32_t alpha, int32_t n, int64_t d, const View<float32_t, 1>& weights,
                       const View<float32_t, 1>& raw) {
  constexpr int64_t kWorkPerThread = 1 << 18;  // below this a thread costs more than it saves
  const int64_t work = kernels::nwe_work(n, d);  // saturates: d may be huge for a stride-0 input
  const int64_t wanted = std::min<int64_t>({kernels::usable_cores(), std::max<int64_t>(1, work / kWorkPerThread), n});
  const int32_t blocks = static_cast<int32_t>(std::max<int64_t>(wanted, 1));
  auto block_begin = [&](int32_t b) { return static_cast<int32_t>(int64_t{n} * b / blocks); };
  struct Workers {
    std::vector<std::thread> threads;
    ~Workers() {
      for (std::thread& t : threads) t.join();  // on every way out: no thread outlives the views
    }
  } workers;
  workers.threads.reserve(static_cast<size_t>(blocks));
  int32_t started = 1;
  for (; started < blocks; ++started) {
    try {
      workers.threads.emplace_back(estimate_rows, std::cref(indata), std::cref(target), alpha, n, d, std::cref(weights),
                                   std::cref(raw), block_begin(started), block_begin(started + 1));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the remaining rows run here
    }
  }
  estimate_rows(indata, target, alpha, n, d, weights, raw, 0, block_begin(1));
  estimate_rows(indata, target, alpha, n, d, weights, raw, block_begin(started), n);
}

Ref run_nwe(PyObject* indata_obj, const View<const float32_t, 2>& indata) {
  Ref target_obj = get_item(indata_obj, state().index_column0);
  result_type_test(target_obj.get());
  View<const float32_t, 1> target(target_obj.get());

  Ref grid = candidate_grid();
  Ref grid_search_cv = CORVANE_GLOBAL(GridSearchCV);
  Ref kernel_ridge = CORVANE_GLOBAL(KernelRidge);
  Ref estimator = call_kw(kernel_ridge.get(), {}, {{names().kernel, names().rbf}});
  Ref search = call(grid_search_cv.get(), {estimator.get(), grid.get()});

  // The stored coefficient is reused only while run_nwe is bound to something with a best_alpha.
  double chosen = state().nwe_alpha;
  if (!has_attribute(CORVANE_GLOBAL(run_nwe).get(), names().best_alpha)) {
    Ref fit = getattr(search.get(), names().fit);
    call(fit.get(), {indata_obj, target_obj.get()});
    Ref best_params = getattr(search.get(), names().best_params_);
    Ref best = get_item(best_params.get(), names().alpha);
    chosen = to_double(best.get());
    state().nwe_alpha = chosen;
  }

  const float32_t alpha = static_cast<float32_t>(chosen);
  const int32_t n = length32(indata.extent(0), "indata");
  const int64_t d = indata.extent(1);
  target.require(n, "the target column indata[:, 0]");

  Ref weights_obj = numpy_array(names().empty, n, names().float32);
  View<float32_t, 1> weights(weights_obj.get());
  weights.require(n, "the weights array np.empty returned");
  Ref raw_obj = numpy_array(names().empty, n, names().float32);
  View<float32_t, 1> raw(raw_obj.get());
  raw.require(n, "the estimate array np.empty returned");

  {
    WithoutGil unlocked;
    kernel_regression(indata, target, alpha, n, d, weights, raw);
  }

  Ref result = numpy_array(names().empty, n, names().float32);
  View<float32_t, 1> out(result.get());
  out.require(n, "the result array np.empty returned");

  const auto raw_e = raw.elements();
  const auto out_e = out.elements();
  WithoutGil unlocked(n >= kUnlockFrom);
  kernels::TrailingMean5State mean;
  for (int32_t i = 0; i < n; ++i) out_e.set(i, kernels::trailing_mean5_step(mean, raw_e[i], i >= 5 ? raw_e[i - 5] : 0.0f));
  return result;
}

// The body keeps its own traceback entry, so a failure after the view opens shows two.
PyObject* run_nwe_body(PyObject* indata_obj, const View<const float32_t, 2>& indata) noexcept {
  try {
    return run_nwe(indata_obj, indata).release();
  } catch (...) {
    return error_exit(kQualname);
  }
}

}  // namespace

PyObject* run_nwe_entry(PyObject*, PyObject* indata_obj) noexcept {
  if (!argument_type_ok(indata_obj, "indata")) return nullptr;
  try {
    View<const float32_t, 2> indata(indata_obj);
    return check(run_nwe_body(indata_obj, indata)).release();
  } catch (...) {
    return error_exit(kQualname);
  }
}

}  // namespace corvane
