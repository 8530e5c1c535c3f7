/*
 * Adds five embedding functions to the module in table order; umap_parallel_def and umap_metal_def
 * are not in this table.
 */
#include "bindings/embedding/embedding.hpp"

namespace _tessaloom::embedding {

void register_group(PyObject* module) {
  const FunctionDef functions[] = {
      knn_def(),
      knn_approximate_def(),
      connectivities_def(),
      umap_def(),
      tsne_def(),
  };
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::embedding
