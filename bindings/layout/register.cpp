/*
 * Adds the layout group's functions to the module in a fixed order: dendrogram, draw_graph,
 * embedding_density.
 */
#include "bindings/layout/layout.hpp"

namespace _tessaloom::layout {

void register_group(PyObject* module) {
  const FunctionDef functions[] = {
      dendrogram_def(),
      draw_graph_def(),
      embedding_density_def(),
  };
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::layout
