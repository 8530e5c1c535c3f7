// The fuzzy connectivity graph of a k-nearest-neighbour graph.
//
// Each cell i gets an offset rho_i (its nearest positive neighbour distance) and a scale sigma_i,
// found by bisection so that sum_j exp(-(d_ij - rho_i) / sigma_i) over its k neighbours is
// log2(k + 1). The directed weights w_ij = exp(-(d_ij - rho_i) / sigma_i) (1 within rho_i) are then
// combined with their transpose by the fuzzy union w + w^T - w * w^T, a symmetric CSR matrix without
// diagonal whose weights lie in (0, 1].
#pragma once

#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/neighbors/exact_knn.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::neighbors {

// Per-row scale and offset of the smoothed distances.
struct Smoothing {
  std::vector<float> sigma;
  std::vector<float> rho;
};

// sigma and rho of every row of an n x k distance array; every entry of a row counts, a cell listed
// as its own neighbour included.
Smoothing smooth_knn_distances(ArrayView2<float> distances);

// The symmetric connectivity graph (n x n) of `graph`. The graph may list a cell as its own
// neighbour, repeat an id or be unsorted; only its shape and id range are checked.
Result<sparse::CsrMatrix> connectivities(const KnnGraph& graph);

}  // namespace tessaloom_core::neighbors
