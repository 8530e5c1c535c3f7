// The metrics group: graph statistics over the connectivity graph (autocorrelation of genes, and
// modularity).
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::metrics {

FunctionDef morans_i_def();
FunctionDef gearys_c_def();
FunctionDef modularity_def();

}  // namespace _tessaloom::metrics
