// The paga group: partition-based graph abstraction of the connectivity graph.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::paga {

FunctionDef paga_def();

}  // namespace _tessaloom::paga
