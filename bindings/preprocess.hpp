// The classic preprocessing functions: whole CSR matrices copied in, new matrices or arrays out.
#pragma once

#include "bindings/args.hpp"

namespace _tessaloom::preprocess {

// In module order.
FunctionDef normalize_total_def();
FunctionDef log1p_def();
FunctionDef filter_cells_def();
FunctionDef filter_genes_def();
FunctionDef scale_def();
FunctionDef highly_variable_genes_def();
FunctionDef pca_def();

}  // namespace _tessaloom::preprocess
