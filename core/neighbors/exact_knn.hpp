// Exact k-nearest neighbours and the neighbour-graph type of the whole system.
//
// For every cell of an embedding (cells x dimensions, 32-bit floats) the k nearest other cells by
// Euclidean distance. Every engine (the CPU engine here, the tensor engine, the GPU kernels) follows
// one distance rule on the centred points c with squared norms s:
//   e = (s_i + s_j) - 2 c_i.c_j, snapped to 0 below (s_i + s_j) x (d + 2) x 2^-23 (rounding noise of
//   the norm expansion) and otherwise clamped at 0;
// candidates are ordered by (snapped squared distance, cell id), the cell itself excluded, and only
// the k survivors of a row get their square roots taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/tensor/device.hpp"

namespace tessaloom_core::neighbors {

// Row i: the k nearest other cells of cell i, ascending by (snapped squared distance, cell id),
// with their Euclidean distances; never cell i itself.
struct KnnGraph {
  Array2<std::uint32_t> indices;
  Array2<float> distances;
};

// The embedding with its column means removed: means are 64-bit sums in row order divided by n,
// each value x - mean rounded once to 32 bits. Row-major, n x d.
std::vector<float> centred(ArrayView2<float> embedding);
// The same into `out`, which holds n x d floats.
void centred_into(ArrayView2<float> embedding, std::span<float> out);

// The exact graph on the engine of `device`: the CPU engine on the host, the tensor engine on any
// other device. The embedding is read only during the call.
Result<KnnGraph> knn(ArrayView2<float> embedding, std::size_t k, const tensor::Device& device);

// The CPU engine: query blocks on the pool, distance tiles by single-threaded sgemm.
Result<KnnGraph> knn_cpu(ArrayView2<float> embedding, std::size_t k);

// The tensor engine: blocks of the squared-distance matrix by tensor operations on `device`, each
// row's k closest selected on the host. Runs on any device, the host included.
Result<KnnGraph> knn_tiled(ArrayView2<float> embedding, std::size_t k, const tensor::Device& device);

// The checks every exact engine makes before any work, in this order: a non-empty embedding,
// 1 <= k < n, at most 2^32 - 1 cells (ids are 32-bit), every coordinate finite.
Status check_knn_arguments(ArrayView2<float> embedding, std::size_t k);

// The snap scale (d + 2) x 2^-23, formed in 32-bit arithmetic.
float snap_scale(std::size_t dimensions);

// The snapped squared distance of two cells from their squared norms and dot product:
// 0 below the snap threshold, otherwise max(e, 0) with a NaN e giving 0. Never negative or NaN.
inline float snapped_squared_distance(float norm_i, float norm_j, float dot, float scale) {
  const float sum = norm_i + norm_j;
  const float e = sum - (dot + dot);
  return (e >= sum * scale && e > 0.0f) ? e : 0.0f;
}

}  // namespace tessaloom_core::neighbors
