// Rows that store one gene more than once. Such a row is read as densify_rows reads it: the entry
// stored last holds the cell's value.
#pragma once

#include <optional>

#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::markers {

// The matrix with every earlier entry of a repeated (row, gene) dropped, or nothing when no row
// repeats a gene. The remaining entries keep their stored order.
std::optional<sparse::CsrMatrix> without_repeated_columns(const sparse::CsrMatrix& matrix);

}  // namespace tessaloom_core::markers
