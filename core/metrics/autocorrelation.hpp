// Moran's I and Geary's C of every gene over a cell-by-cell graph.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::metrics {

enum class Statistic { MoransI, GearysC };

// The data matrix in compressed-column form: per gene its stored entries in increasing row order
// (a row's repeated entries consecutive, in stored order), zeros included.
struct ColumnView {
  std::vector<std::uint64_t> offsets;  // n_genes + 1
  std::vector<std::uint32_t> rows;
  std::vector<float> values;

  static ColumnView of(const sparse::CsrMatrix& data);
};

// One value per gene (NaN for a constant gene). Checks, in order: a square graph, one data row per
// cell, at least one cell; no genes gives an empty result; a finite, positive total edge weight.
Result<std::vector<float>> autocorrelation(const sparse::CsrMatrix& graph, const sparse::CsrMatrix& data,
                                           Statistic statistic);

}  // namespace tessaloom_core::metrics
