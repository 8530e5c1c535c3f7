// Moran's I and Geary's C of every gene over a cell-by-cell graph.
#pragma once

#include <vector>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::metrics {

enum class Statistic { MoransI, GearysC };

// One value per gene (NaN for a constant gene). Checks, in order: a square graph, one data row per
// cell, at least one cell; no genes gives an empty result; a finite, positive total edge weight.
Result<std::vector<float>> autocorrelation(const sparse::CsrMatrix& graph, const sparse::CsrMatrix& data,
                                           Statistic statistic);

}  // namespace tessaloom_core::metrics
