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

struct AutocorrelationArguments {
  PyObject* graph_indptr = nullptr;
  PyObject* graph_indices = nullptr;
  PyObject* graph_values = nullptr;
  std::uint64_t n_cells = 0;
  PyObject* indptr = nullptr;
  PyObject* indices = nullptr;
  PyObject* values = nullptr;
  std::uint64_t n_cols = 0;
  std::string device;
};

constexpr auto autocorrelation_signature(std::string_view name) {
  using A = AutocorrelationArguments;
  return function_signature<A>(name, parameter("graph_indptr", &A::graph_indptr),
                               parameter("graph_indices", &A::graph_indices),
                               parameter("graph_values", &A::graph_values), parameter("n_cells", &A::n_cells),
                               parameter("indptr", &A::indptr), parameter("indices", &A::indices),
                               parameter("values", &A::values), parameter("n_cols", &A::n_cols),
                               parameter("device", &A::device));
}

PyObject* autocorrelation(AutocorrelationArguments& a, core::Statistic statistic) {
  const auto graph = csr_from_py(a.graph_indptr, a.graph_indices, a.graph_values, a.n_cells);
  const auto data = csr_from_py(a.indptr, a.indices, a.values, a.n_cols);
  // This build computes on the host for every device; resolving refuses a missing GPU.
  resolve_device(a.device);
  auto values = without_gil([&] { return core::autocorrelation(graph, data, statistic); });
  return to_numpy(unwrap(std::move(values)));
}

constexpr auto kMoransI = autocorrelation_signature("morans_i");
constexpr auto kGearysC = autocorrelation_signature("gearys_c");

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
