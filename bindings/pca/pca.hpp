// The PCA functions: `pca` of a whole CSR matrix, and the dense-block ones (`pca_dense`, `gram_dense`,
// `pca_from_scatter`, `project_dense`) that read the caller's arrays where they lie.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::pca {

FunctionDef pca_def();
FunctionDef pca_dense_def();
FunctionDef gram_dense_def();
FunctionDef pca_from_scatter_def();
FunctionDef project_dense_def();

}  // namespace _tessaloom::pca
