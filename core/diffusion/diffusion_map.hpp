// The diffusion map of a cell-by-cell connectivity graph W: the leading eigenpairs of its doubly
// normalised transition operator
//   T = S^-1 D^-1 W D^-1 S^-1,  D = diag(column sums of W),  S = diag(sqrt(column sums of D^-1 W D^-1)),
// which is symmetric when W is. The graph is checked (square, connected, positive degrees and
// transition masses), normalised in 64 bits on the host, and handed to the subspace iteration.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/diffusion/subspace_iteration.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::diffusion {

// weight_k / (row_factor[i] * column_factor[j]) for every stored entry k at (i, j), in stored order;
// the product of the two factors is formed first.
std::vector<double> symmetric_transitions(const sparse::CsrMatrix& graph, std::span<const double> weights,
                                          std::span<const double> row_factor, std::span<const double> column_factor);

// The n_comps leading eigenpairs of the graph's symmetric transition operator. Checks, in order: a
// square graph, at least 2 cells, 1 <= n_comps < n, one connected component, positive degrees,
// positive transition masses, and the size of the padded operator.
Result<DiffusionMap> diffmap(const sparse::CsrMatrix& graph, std::size_t n_comps);

}  // namespace tessaloom_core::diffusion
