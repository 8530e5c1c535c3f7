// The embedding group: neighbour graphs of an embedding and the layouts built on them.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::embedding {

FunctionDef knn_def();
FunctionDef knn_approximate_def();
FunctionDef connectivities_def();
FunctionDef umap_def();
FunctionDef tsne_def();
// Registered with the block functions.
FunctionDef umap_parallel_def();
FunctionDef umap_metal_def();

}  // namespace _tessaloom::embedding
