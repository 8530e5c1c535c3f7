// leiden, louvain and modularity over the connectivity graph. `device` is parsed and resolved (so
// "gpu" and "metal" fail without a usable GPU) but the clustering always runs on the CPU.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/cluster/cluster.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "core/cluster/leiden.hpp"
#include "core/cluster/modularity.hpp"

namespace _tessaloom::cluster {

namespace core = tessaloom_core::cluster;
using tessaloom_core::Result;

namespace {

// Builds the (labels, modularity, count) tuple; each PyRef owns one element until PyTuple_Pack
// adds the tuple's own references, so an exception partway leaks nothing.
PyObject* communities_to_py(core::Communities&& communities) {
  PyRef labels = PyRef::steal(to_numpy(std::move(communities.labels)));
  PyRef modularity = PyRef::steal(check(PyFloat_FromDouble(communities.modularity)));
  PyRef count = PyRef::steal(check(PyLong_FromSize_t(communities.n_communities)));
  return check(PyTuple_Pack(3, labels.get(), modularity.get(), count.get()));
}

// Parameter order: indptr, indices, values, n_cols, then resolution, n_iterations, seed and
// device, none with a default.
struct LeidenArguments {
  CsrArguments csr;
  double resolution = 0.0;
  std::uint64_t n_iterations = 0;
  std::uint64_t seed = 0;
  std::string device;
};

constexpr auto kLeiden = function_signature<LeidenArguments>(
    "leiden", csr_parameters(&LeidenArguments::csr), parameter("resolution", &LeidenArguments::resolution),
    parameter("n_iterations", &LeidenArguments::n_iterations), parameter("seed", &LeidenArguments::seed),
    parameter("device", &LeidenArguments::device));

PyObject* leiden(LeidenArguments& a) {
  const auto matrix = csr_from_py(a.csr);
  // The resolved device is held until the call returns and is otherwise unused.
  [[maybe_unused]] const auto device = resolve_device(a.device);
  // The matrix is converted before the lock is released, so core::leiden touches no Python object;
  // unwrap runs once the lock is back.
  auto communities = without_gil([&] { return core::leiden(matrix, a.resolution, a.n_iterations, a.seed); });
  return communities_to_py(unwrap(std::move(communities)));
}

struct LouvainArguments {
  CsrArguments csr;
  double resolution = 0.0;
  std::uint64_t seed = 0;
  std::string device;
};

constexpr auto kLouvain = function_signature<LouvainArguments>(
    "louvain", csr_parameters(&LouvainArguments::csr), parameter("resolution", &LouvainArguments::resolution),
    parameter("seed", &LouvainArguments::seed), parameter("device", &LouvainArguments::device));

// Same flow as leiden, without an iteration count.
PyObject* louvain(LouvainArguments& a) {
  const auto matrix = csr_from_py(a.csr);
  [[maybe_unused]] const auto device = resolve_device(a.device);
  auto communities = without_gil([&] { return core::louvain(matrix, a.resolution, a.seed); });
  return communities_to_py(unwrap(std::move(communities)));
}

// This registration names the node count n_cols; a later registration from the metrics group
// replaces the module attribute.
constexpr auto kModularity = modularity_signature("n_cols");

}  // namespace

// Outside the anonymous namespace so both modularity registrations can share it; labels are read
// as uint32 before the lock is released and the score returns as a Python float.
PyObject* modularity(ModularityArguments& a) {
  const auto matrix = csr_from_py(a.graph);
  const std::vector<std::uint32_t> labels = vec_from_py<std::uint32_t>(a.labels, "labels");
  auto score = without_gil([&] { return core::modularity(matrix, labels, a.resolution); });
  return check(PyFloat_FromDouble(unwrap(std::move(score))));
}

// Each definition's entry is fast_call instantiated at compile time for that signature and body.
FunctionDef leiden_def() { return define<kLeiden, leiden>(); }
FunctionDef louvain_def() { return define<kLouvain, louvain>(); }
FunctionDef modularity_def() { return define<kModularity, modularity>(); }

}  // namespace _tessaloom::cluster
