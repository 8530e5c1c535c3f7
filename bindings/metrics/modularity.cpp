// The metrics group's modularity: the clustering one under the keyword `n_cells`; registered after
// it, it replaces it in the module.
#include "bindings/cluster/cluster.hpp"
#include "bindings/metrics/metrics.hpp"

namespace _tessaloom::metrics {

namespace {

constexpr auto kModularity = cluster::modularity_signature("n_cells");

}  // namespace

FunctionDef modularity_def() { return define<kModularity, cluster::modularity>(); }

}  // namespace _tessaloom::metrics
