// The layout group: the centroid dendrogram, the force-directed graph layout and embedding density.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::layout {

FunctionDef dendrogram_def();
FunctionDef draw_graph_def();
FunctionDef embedding_density_def();

// Adds the group's functions in their fixed order.
void register_group(PyObject* module);

}  // namespace _tessaloom::layout
