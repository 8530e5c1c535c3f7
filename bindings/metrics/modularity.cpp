// The metrics group's modularity: the clustering one under the keyword `n_cells`, which replaces it
// in the module.
#include <cstdint>

#include "bindings/cluster/cluster.hpp"
#include "bindings/metrics/metrics.hpp"

namespace _tessaloom::metrics {

namespace {

struct ModularityArguments {
  PyObject* indptr = nullptr;
  PyObject* indices = nullptr;
  PyObject* values = nullptr;
  std::uint64_t n_cells = 0;
  PyObject* labels = nullptr;
  double resolution = 0.0;
};

constexpr auto kModularity = function_signature<ModularityArguments>(
    "modularity", parameter("indptr", &ModularityArguments::indptr),
    parameter("indices", &ModularityArguments::indices), parameter("values", &ModularityArguments::values),
    parameter("n_cells", &ModularityArguments::n_cells), parameter("labels", &ModularityArguments::labels),
    parameter("resolution", &ModularityArguments::resolution));

PyObject* modularity(ModularityArguments& a) {
  return cluster::modularity_of(a.indptr, a.indices, a.values, a.n_cells, a.labels, a.resolution);
}

}  // namespace

FunctionDef modularity_def() { return define<kModularity, modularity>(); }

}  // namespace _tessaloom::metrics
