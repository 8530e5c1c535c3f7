// Logistic-regression markers.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/de/comparison_to_py.hpp"
#include "bindings/parametric/parametric.hpp"
#include "core/markers/logreg.hpp"

namespace _tessaloom::parametric {

namespace markers = tessaloom_core::markers;

namespace {

// Holds the labels as a raw object for later conversion; max_iterations goes unchanged to the
// solver.
struct LogregArguments {
  CsrArguments csr;
  PyObject* labels = nullptr;
  std::uint64_t n_groups = 0;
  std::uint64_t max_iterations = 0;
  std::string device;
};

constexpr auto kLogreg = function_signature<LogregArguments>(
    "rank_genes_groups_logreg", csr_parameters(&LogregArguments::csr), parameter("labels", &LogregArguments::labels),
    parameter("n_groups", &LogregArguments::n_groups), parameter("max_iterations", &LogregArguments::max_iterations),
    parameter("device", &LogregArguments::device));

// The objective is computed from the sparse rows on the host cores; the device is resolved so that
// an unusable GPU is reported.
PyObject* rank_genes_groups_logreg(LogregArguments& a) {
  // The matrix and labels are both converted with the lock held, before the device is checked.
  const tessaloom_core::sparse::CsrMatrix matrix = csr_from_py(a.csr);
  const std::vector<std::uint32_t> labels = vec_from_py<std::uint32_t>(a.labels, "labels");
  // The resolved device is never passed to the solver; resolving it only raises its error when the
  // requested device cannot be used.
  const auto device = resolve_device(a.device);
  auto result = without_gil([&] {
    // The labels and group count travel together in one designated-initialiser grouping, while the
    // iteration limit is a separate argument.
    return markers::logistic_regression(matrix, {.labels = labels, .n_groups = a.n_groups}, a.max_iterations);
  });
  // Converted by the shared comparison_to_py, so the dict has the same layout as the t-test
  // results.
  return de::comparison_to_py(unwrap(std::move(result)));
}

}  // namespace

FunctionDef rank_genes_groups_logreg_def() { return define<kLogreg, rank_genes_groups_logreg>(); }

}  // namespace _tessaloom::parametric
