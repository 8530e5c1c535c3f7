// morans_i and gearys_c.
#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/metrics/metrics.hpp"
#include "core/metrics/autocorrelation.hpp"

namespace _tessaloom::metrics {

namespace core = tessaloom_core::metrics;

namespace {

// Both operands are CSR matrices, so the graph uses its own parameter names (graph_indptr ...
// n_cells) to avoid clashing with the data's default ones.
struct AutocorrelationArguments {
  CsrArguments graph;  // cells x cells
  CsrArguments csr;    // cells x genes
  std::string device;
};

// One builder serves both statistics; only the Python-visible name changes, so morans_i and
// gearys_c accept identical keywords in identical order.
constexpr auto autocorrelation_signature(std::string_view name) {
  using A = AutocorrelationArguments;
  return function_signature<A>(name,
                               csr_parameters(&A::graph, {"graph_indptr", "graph_indices", "graph_values", "n_cells"}),
                               csr_parameters(&A::csr), parameter("device", &A::device));
}

PyObject* autocorrelation(AutocorrelationArguments& a, core::Statistic statistic) {
  const auto graph = csr_from_py(a.graph);
  const auto data = csr_from_py(a.csr);
  // This build computes on the host for every device; resolving refuses a missing GPU.
  resolve_device(a.device);
  auto values = without_gil([&] { return core::autocorrelation(graph, data, statistic); });
  return to_numpy(unwrap(std::move(values)));
}

constexpr auto kMoransI = autocorrelation_signature("morans_i");
constexpr auto kGearysC = autocorrelation_signature("gearys_c");

// Each wrapper only fixes the statistic, so the two functions can differ in nothing but their
// result.
PyObject* morans_i(AutocorrelationArguments& a) { return autocorrelation(a, core::Statistic::MoransI); }
PyObject* gearys_c(AutocorrelationArguments& a) { return autocorrelation(a, core::Statistic::GearysC); }

}  // namespace

FunctionDef morans_i_def() {
  return define<kMoransI, morans_i>("Moran's I of every gene (column of the data) over the cell graph.");
}

FunctionDef gearys_c_def() {
  return define<kGearysC, gearys_c>("Geary's C of every gene (column of the data) over the cell graph.");
}

}  // namespace _tessaloom::metrics
