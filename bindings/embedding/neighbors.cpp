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
#include "bindings/common/thread_context.hpp"
#include "bindings/embedding/embedding.hpp"
#include "core/neighbors/connectivities.hpp"
#include "core/base/format.hpp"
#include "core/neighbors/exact_knn.hpp"
#include "core/neighbors/nndescent.hpp"
#include "gpu/context.hpp"
#include "gpu/kernels/knn/knn.hpp"

namespace _tessaloom::embedding {

namespace neighbors = tessaloom_core::neighbors;
namespace nndescent = tessaloom_core::nndescent;
namespace knn_kernels = tessaloom_gpu::kernels::knn;
using tessaloom_core::Array2;
using tessaloom_core::ArrayView2;
using tessaloom_core::Error;
using tessaloom_core::Result;
using tessaloom_core::format::shape_text;
using tessaloom_gpu::context::MetalContext;

namespace {

// This thread's context for the own kNN kernels; without one the thread keeps to the tensor engine.
thread_local ThreadContextSlot METAL_CONTEXT;

// The tiled kernel's limits for reading the caller's array in place.
constexpr std::size_t kTiledMaxDimensions = 128;
constexpr std::size_t kTiledMaxK = 64;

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

// On a Metal device, the tiled kernel reads a C-contiguous float32 embedding in place. Gives no
// result when any condition fails or the thread has no context; the caller then copies.
std::optional<PyObject*> knn_in_place(PyObject* object, std::uint64_t k) {
  PyArrayObject* array = as_array_of<float>(object, 2);
  if (array == nullptr) return std::nullopt;
  Borrow borrow;
  try {
    borrow = Borrow::acquire(array, BorrowMode::Read, "embedding");
  } catch (const PyErr&) {
    return std::nullopt;  // the copy path reports the refusal
  }
  const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
  const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
  if (!is_row_major(array) || !PyArray_ISALIGNED(array) || cols > kTiledMaxDimensions || k > kTiledMaxK) {
    return std::nullopt;
  }

  const ArrayView2<float> view(static_cast<const float*>(PyArray_DATA(array)), rows, cols);
  std::optional<Result<neighbors::KnnGraph>> graph = without_gil([&]() -> std::optional<Result<neighbors::KnnGraph>> {
    MetalContext* context = METAL_CONTEXT.get();
    if (context == nullptr) return std::nullopt;
    return knn_kernels::knn_metal_tiled_view(*context, view, k);
  });
  if (!graph) return std::nullopt;
  return graph_to_py(unwrap(std::move(*graph)));  // the borrow ends after the result is built
}

struct KnnArguments {
  PyObject* embedding = nullptr;
  std::uint64_t k = 0;
  std::string device;
};

constexpr auto kKnn = function_signature<KnnArguments>("knn", parameter("embedding", &KnnArguments::embedding),
                                                       parameter("k", &KnnArguments::k),
                                                       parameter("device", &KnnArguments::device));

// The device is resolved before the embedding is examined: it decides whether the caller's array
// is read in place or copied.
PyObject* knn(KnnArguments& a) {
  PyObject* embedding_object = a.embedding;
  const std::uint64_t k = a.k;
  const auto device = resolve_device(a.device);

  if (device.is_metal()) {
    if (auto result = knn_in_place(embedding_object, k)) return *result;
  }
  const Array2<float> embedding = array2_from_py(embedding_object, "embedding");
  auto graph = without_gil([&]() -> Result<neighbors::KnnGraph> {
    if (device.is_metal()) {
      if (MetalContext* context = METAL_CONTEXT.get()) return knn_kernels::knn_metal(*context, embedding, k);
    }
    return neighbors::knn(embedding.view(), k, device);
  });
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
  if (indices.rows() != distances.rows() || indices.cols() != distances.cols()) {
    throw to_py_error(Error::shape("distances shaped " + shape_text(indices.rows(), indices.cols()),
                                   shape_text(distances.rows(), distances.cols())));
  }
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
