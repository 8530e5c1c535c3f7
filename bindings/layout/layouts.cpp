// dendrogram, draw_graph and embedding_density.
#include <cstdint>
#include <string>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/layout/layout.hpp"
#include "core/layout/dendrogram.hpp"
#include "core/layout/embedding_density.hpp"
#include "core/layout/force_directed.hpp"

namespace _tessaloom::layout {

namespace core = tessaloom_core::layout;

namespace {

// The centroids stay a raw object here; dendrogram converts them with array2_from_py, which
// reports errors under the name "centroids".
struct DendrogramArguments {
  PyObject* centroids = nullptr;
};

constexpr auto kDendrogram =
    function_signature<DendrogramArguments>("dendrogram", parameter("centroids", &DendrogramArguments::centroids));

// The centroids are converted with the lock held; only the tree computation runs without it. The
// linkage rows are flattened row by row into one row-major vector, so 2 merges give 8 doubles
// shaped (2, 4). The shape assumes every row holds four values. The result is the tuple (linkage,
// leaves).
PyObject* dendrogram(DendrogramArguments& a) {
  const auto centroids = array2_from_py(a.centroids, "centroids");
  // unwrap runs only after without_gil has returned, so a failed computation is raised as a Python
  // error outside the lock-free section.
  auto tree = unwrap(without_gil([&] { return core::dendrogram(centroids.view()); }));
  const auto merges = static_cast<npy_intp>(tree.linkage.size());
  std::vector<double> linkage;
  linkage.reserve(tree.linkage.size() * 4);
  for (const auto& row : tree.linkage) linkage.insert(linkage.end(), row.begin(), row.end());
  // Both arrays are held by PyRef, so if building the second one or the tuple fails, the ones
  // already made are released.
  PyRef linkage_array = PyRef::steal(to_numpy(std::move(linkage), {merges, 4}));
  PyRef leaves = PyRef::steal(to_numpy(std::move(tree.leaves)));
  // PyTuple_Pack takes its own references, and the PyRefs drop theirs on return, so the tuple ends
  // up as the only owner.
  return check(PyTuple_Pack(2, linkage_array.get(), leaves.get()));
}

struct DrawGraphArguments {
  CsrArguments csr;
  std::uint64_t n_iterations = 0;
  std::uint64_t seed = 0;
  std::string device;
};

constexpr auto kDrawGraph = function_signature<DrawGraphArguments>(
    "draw_graph", csr_parameters(&DrawGraphArguments::csr),
    parameter("n_iterations", &DrawGraphArguments::n_iterations), parameter("seed", &DrawGraphArguments::seed),
    parameter("device", &DrawGraphArguments::device));

// The graph is converted before the device is resolved, so a malformed matrix is reported ahead of
// a device error. The device itself is never passed to the layout.
PyObject* draw_graph(DrawGraphArguments& a) {
  const auto graph = csr_from_py(a.csr);
  // This build computes on the host for every device; resolving refuses a missing GPU.
  resolve_device(a.device);
  // n_iterations and seed are passed to the core unchanged; this binding applies no range check to
  // them.
  auto positions = without_gil([&] { return core::force_directed_layout(graph, a.n_iterations, a.seed); });
  return to_numpy(unwrap(std::move(positions)));
}

struct EmbeddingDensityArguments {
  PyObject* embedding = nullptr;
  std::string device;
};

constexpr auto kEmbeddingDensity = function_signature<EmbeddingDensityArguments>(
    "embedding_density", parameter("embedding", &EmbeddingDensityArguments::embedding),
    parameter("device", &EmbeddingDensityArguments::device));

// Follows the same order as draw_graph: convert the embedding with the lock held, resolve the
// device only for its errors, then compute without the lock.
PyObject* embedding_density(EmbeddingDensityArguments& a) {
  const auto embedding = array2_from_py(a.embedding, "embedding");
  // This build computes on the host for every device; resolving refuses a missing GPU.
  resolve_device(a.device);
  auto density = without_gil([&] { return core::embedding_density(embedding.view()); });
  return to_numpy(unwrap(std::move(density)));
}

}  // namespace

// Neither of these passes a docstring, unlike embedding_density.
FunctionDef dendrogram_def() { return define<kDendrogram, dendrogram>(); }
FunctionDef draw_graph_def() { return define<kDrawGraph, draw_graph>(); }

FunctionDef embedding_density_def() {
  return define<kEmbeddingDensity, embedding_density>(
      "Gaussian kernel density (Scott's bandwidth) at every cell of the embedding, scaled to [0, 1].");
}

}  // namespace _tessaloom::layout
