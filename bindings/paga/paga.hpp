// The paga group: partition-based graph abstraction of the connectivity graph.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::paga {

FunctionDef paga_def();

// Adds the group's one function.
void register_group(PyObject* module);

}  // namespace _tessaloom::paga
