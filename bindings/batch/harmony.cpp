// `harmony_integrate`: Harmony batch correction of an embedding.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "bindings/batch/batch.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "core/base/checked.hpp"
#include "core/harmony/harmony.hpp"

namespace _tessaloom::batch {

namespace {

namespace harmony = tessaloom_core::harmony;
using tessaloom_core::Array2;

// The clusters asked for by 0: one per 30 cells, rounded half away from zero, between 1 and 100.
std::size_t default_clusters(std::size_t n_cells) {
  // Rounds halves away from zero: 1000 cells give 33.3, so 33; 45 give 1.5, so 2; 10 give 0.33, so
  // 0, which the clamp lifts to 1; 4000 give 133, clamped to 100.
  const double clusters = std::round(static_cast<double>(n_cells) / 30.0);
  return std::clamp<std::size_t>(tessaloom_core::checked::saturating_cast<std::size_t>(clusters), 1, 100);
}

// Filled by bind_arguments in the order of kHarmonyIntegrate; every member whose parameter has no
// default is required, so each call overwrites its initialiser.
struct HarmonyArguments {
  PyObject* embedding = nullptr;
  PyObject* batch = nullptr;
  std::uint64_t n_batches = 0;
  float theta = 0.0f;
  float sigma = 0.0f;
  // Required but may be None, which leaves it empty so HarmonyParams gets no lambda.
  std::optional<float> lambda;
  std::uint64_t n_clusters = 0;
  std::uint64_t max_iter_harmony = 0;
  std::uint64_t max_iter_kmeans = 0;
  std::uint64_t seed = 0;
  std::string device;
  // An omitted alpha or batch_prop_cutoff keeps the HarmonyParams default read here; the "0.2" and
  // "1e-5" in the signature are only the docstring's text.
  float alpha = harmony::HarmonyParams{}.alpha;
  float batch_prop_cutoff = harmony::HarmonyParams{}.batch_prop_cutoff;
};

constexpr auto kHarmonyIntegrate = function_signature<HarmonyArguments>(
    "harmony_integrate", parameter("embedding", &HarmonyArguments::embedding),
    parameter("batch", &HarmonyArguments::batch), parameter("n_batches", &HarmonyArguments::n_batches),
    parameter("theta", &HarmonyArguments::theta), parameter("sigma", &HarmonyArguments::sigma),
    parameter("lambda", &HarmonyArguments::lambda), parameter("n_clusters", &HarmonyArguments::n_clusters),
    parameter("max_iter_harmony", &HarmonyArguments::max_iter_harmony),
    parameter("max_iter_kmeans", &HarmonyArguments::max_iter_kmeans), parameter("seed", &HarmonyArguments::seed),
    parameter("device", &HarmonyArguments::device), parameter("alpha", &HarmonyArguments::alpha, "0.2"),
    parameter("batch_prop_cutoff", &HarmonyArguments::batch_prop_cutoff, "1e-5"));

PyObject* harmony_integrate(HarmonyArguments& a) {
  const Array2<float> embedding = array2_from_py(a.embedding, "embedding");
  const std::vector<std::uint32_t> labels = vec_from_py<std::uint32_t>(a.batch, "batch");
  resolve_device(a.device);  // an unusable GPU is reported; the products run on the host
  harmony::HarmonyParams params;
  params.lambda = a.lambda;
  // A zero n_clusters asks for default_clusters of the embedding's row count; any other value goes
  // through checked_cast to size_t.
  params.n_clusters = a.n_clusters == 0 ? default_clusters(embedding.rows())
                                        : tessaloom_core::checked::checked_cast<std::size_t>(a.n_clusters).value();
  params.max_iter_harmony = static_cast<std::size_t>(a.max_iter_harmony);
  params.max_iter_kmeans = static_cast<std::size_t>(a.max_iter_kmeans);
  params.seed = a.seed;
  params.theta = a.theta;
  params.sigma = a.sigma;
  params.alpha = a.alpha;
  params.batch_prop_cutoff = a.batch_prop_cutoff;
  // The embedding and labels are owned C++ copies made with the lock held, so the Harmony run can
  // release it; unwrap runs only after the lock is back.
  auto result = without_gil([&] { return harmony::harmony_integrate(embedding.view(), labels, a.n_batches, params); });
  harmony::HarmonyResult integrated = unwrap(std::move(result));
  PyRef corrected = PyRef::steal(to_numpy(std::move(integrated.corrected)));
  // PyList_SET_ITEM steals each float's reference into the list, so the values need no release of
  // their own; a failure midway releases the partly filled list through its PyRef.
  PyRef curve = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(integrated.curve.size()))));
  for (std::size_t i = 0; i < integrated.curve.size(); ++i) {
    PyObject* value = check(PyFloat_FromDouble(static_cast<double>(integrated.curve[i])));
    PyList_SET_ITEM(curve.get(), static_cast<Py_ssize_t>(i), value);
  }
  // PyTuple_Pack takes its own references, so the PyRefs drop theirs on return; the caller gets
  // (corrected, curve).
  return check(PyTuple_Pack(2, corrected.get(), curve.get()));
}

}  // namespace

FunctionDef harmony_integrate_def() {
  return define<kHarmonyIntegrate, harmony_integrate>(
      "Harmony batch-effect correction on a dense PCA embedding. Returns the corrected\n"
      "embedding and the harmony objective at each outer iteration (the convergence curve).");
}

}  // namespace _tessaloom::batch
