// The preprocess group: the whole-matrix functions, which copy a CSR matrix in and return new
// matrices or arrays, and the block ones, which take numpy's CSR arrays of one block as they are
// (see bindings/common/block_arrays.hpp).
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::preprocess {

// Whole matrices.
FunctionDef normalize_total_def();
FunctionDef log1p_def();
FunctionDef filter_cells_def();
FunctionDef filter_genes_def();
FunctionDef scale_def();
FunctionDef highly_variable_genes_def();

// Blocks.
FunctionDef filter_cells_mask_def();
FunctionDef filter_genes_mask_def();
FunctionDef normalize_total_inplace_def();
FunctionDef log1p_inplace_def();
FunctionDef scale_dense_def();
FunctionDef column_nnz_def();
FunctionDef hvg_partial_sums_def();
FunctionDef highly_variable_genes_from_sums_def();
FunctionDef scale_dense_with_def();

}  // namespace _tessaloom::preprocess
