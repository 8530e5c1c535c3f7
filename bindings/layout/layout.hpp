// The layout group: the centroid dendrogram, the force-directed graph layout and embedding density.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::layout {

FunctionDef dendrogram_def();
FunctionDef draw_graph_def();
FunctionDef embedding_density_def();

}  // namespace _tessaloom::layout
