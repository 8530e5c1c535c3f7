// The embedding group's neighbour functions: exact and approximate k nearest neighbours of an
// embedding, and the fuzzy connectivity graph of a neighbour graph.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/embedding/embedding.hpp"
#include "core/neighbors/connectivities.hpp"
#include "core/neighbors/exact_knn.hpp"
#include "core/nndescent/nndescent.hpp"
#include "gpu/routing.hpp"

namespace _tessaloom::embedding {

namespace neighbors = tessaloom_core::neighbors;
namespace nndescent = tessaloom_core::nndescent;
namespace routing = tessaloom_gpu::routing;
using tessaloom_core::Array2;
using tessaloom_core::ArrayView2;

namespace {

// Row-major without gaps; an empty array counts as contiguous, and a single row or column may
// have any stride along its length-one axis.
bool is_row_major(PyArrayObject* array) {
  const npy_intp rows = PyArray_DIM(array, 0);
  const npy_intp cols = PyArray_DIM(array, 1);
  if (rows == 0 || cols == 0) return true;
  const auto item = static_cast<npy_intp>(sizeof(float));
  const bool columns_adjacent = cols == 1 || PyArray_STRIDE(array, 1) == item;
  const bool rows_adjacent = rows == 1 || PyArray_STRIDE(array, 0) == cols * item;
  return columns_adjacent && rows_adjacent;
}

PyObject* graph_to_py(neighbors::KnnGraph&& graph) {
  const auto rows = static_cast<npy_intp>(graph.indices.rows());
  const auto cols = static_cast<npy_intp>(graph.indices.cols());
  PyRef indices = PyRef::steal(to_numpy(std::move(graph.indices).into_vector(), {rows, cols}));
  PyRef distances = PyRef::steal(to_numpy(std::move(graph.distances).into_vector(), {rows, cols}));
  return check(PyTuple_Pack(2, indices.get(), distances.get()));
}

// Reads a C-contiguous, aligned float32 embedding in place when the route agrees. Gives no result
// otherwise; the caller then copies.
std::optional<PyObject*> knn_in_place(PyObject* object, std::uint64_t k, const tessaloom_core::tensor::Device& device) {
  PyArrayObject* array = as_array_of<float>(object, 2);
  if (array == nullptr || !is_row_major(array) || !PyArray_ISALIGNED(array)) return std::nullopt;
  const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
  const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
  const std::optional<routing::KnnInPlace> route = routing::knn_in_place(device, cols, k);
  if (!route) return std::nullopt;
  Borrow borrow;
  try {
    borrow = Borrow::acquire(array, BorrowMode::Read, "embedding");
  } catch (const PyErr&) {
    return std::nullopt;  // the copy path reports the refusal
  }
  const ArrayView2<float> view(static_cast<const float*>(PyArray_DATA(array)), rows, cols);
  auto graph = without_gil([&] { return route->run(view, k); });
  return graph_to_py(unwrap(std::move(graph)));  // the borrow ends after the result is built
}

struct KnnArguments {
  PyObject* embedding = nullptr;
  std::uint64_t k = 0;
  std::string device;
};

constexpr auto kKnn =
    function_signature<KnnArguments>("knn", parameter("embedding", &KnnArguments::embedding),
                                     parameter("k", &KnnArguments::k), parameter("device", &KnnArguments::device));

// The device is resolved before the embedding is examined: it decides whether the caller's array
// is read in place or copied.
PyObject* knn(KnnArguments& a) {
  const auto device = resolve_device(a.device);

  if (auto result = knn_in_place(a.embedding, a.k, device)) return *result;
  const Array2<float> embedding = array2_from_py(a.embedding, "embedding");
  auto graph = without_gil([&] { return routing::knn(embedding, a.k, device); });
  return graph_to_py(unwrap(std::move(graph)));
}

struct KnnApproximateArguments {
  PyObject* embedding = nullptr;
  std::uint64_t k = 0;
  std::uint64_t seed = nndescent::NnDescentParams{}.seed;
};

constexpr auto kKnnApproximate = function_signature<KnnApproximateArguments>(
    "knn_approximate", parameter("embedding", &KnnApproximateArguments::embedding),
    parameter("k", &KnnApproximateArguments::k), parameter("seed", &KnnApproximateArguments::seed));

PyObject* knn_approximate(KnnApproximateArguments& a) {
  const Array2<float> embedding = array2_from_py(a.embedding, "embedding");
  nndescent::NnDescentParams params;
  params.seed = a.seed;
  auto graph = without_gil([&] { return nndescent::knn_approximate(embedding.view(), a.k, params); });
  return graph_to_py(unwrap(std::move(graph)));
}

struct ConnectivitiesArguments {
  PyObject* indices = nullptr;
  PyObject* distances = nullptr;
};

constexpr auto kConnectivities = function_signature<ConnectivitiesArguments>(
    "connectivities", parameter("indices", &ConnectivitiesArguments::indices),
    parameter("distances", &ConnectivitiesArguments::distances));

PyObject* connectivities(ConnectivitiesArguments& a) {
  // The ids are copied (and their borrow released) before the distances are looked at.
  Array2<std::uint32_t> indices = array2_u32_from_py(a.indices, "indices");
  Array2<float> distances = array2_from_py(a.distances, "distances");
  const neighbors::KnnGraph graph{std::move(indices), std::move(distances)};
  auto matrix = without_gil([&] { return neighbors::connectivities(graph); });
  return csr_to_py(unwrap(std::move(matrix)));
}

}  // namespace

FunctionDef knn_def() { return define<kKnn, knn>(); }

FunctionDef knn_approximate_def() {
  return define<kKnnApproximate, knn_approximate>(
      "Approximate k nearest neighbours by NN-descent on the CPU cores; see\n"
      "`tessaloom_core::nndescent`.");
}

FunctionDef connectivities_def() { return define<kConnectivities, connectivities>(); }

}  // namespace _tessaloom::embedding
